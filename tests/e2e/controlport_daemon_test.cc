// The client against the project's test daemon: the SOCKS listener it
// announces, a page fetched through it, and replies and events kept apart
// while the daemon floods events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "controlport/conn.h"
#include "core/fsutil.h"
#include "socks5/testutil.h"
#include "testdaemon.h"

namespace cloistra::controlport {
namespace {

using namespace std::chrono_literals;
using namespace socks5::testutil;

using fixture::TestDaemon;

std::unique_ptr<Conn> connect(const TestDaemon& d) {
  auto c = Dial("unix", d.Control());
  EXPECT_TRUE(c) << c.error().What();
  if (!c) return nullptr;
  auto st = (*c)->Authenticate("");
  EXPECT_TRUE(st) << st.error().What();
  return std::move(*c);
}

TEST(ControlPortDaemon, DialerFetchesALoopbackPageThroughTheAnnouncedListener) {
  TestDaemon d;
  auto c = connect(d);
  ASSERT_TRUE(c);
  // The daemon relays only once it is on the network.
  ASSERT_TRUE(c->Request("RESETCONF DisableNetwork"));
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    auto phase = c->Request("GETINFO status/bootstrap-phase");
    ASSERT_TRUE(phase) << phase.error().What();
    if (phase->Data.at(0).find(" PROGRESS=100 ") != std::string::npos) break;
  }
  auto listener = c->SocksPort();
  ASSERT_TRUE(listener) << listener.error().What();
  EXPECT_EQ(*listener, std::make_pair(std::string("unix"), d.Path("socks")));

  auto [web, port] = ListenTcpLoopback();
  std::thread server([l = std::move(web)] {
    socks5::Socket conn(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string req;
    char buf[1024];
    ssize_t n;
    while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(conn.get(), buf, sizeof buf)) > 0) {
      req.append(buf, static_cast<std::size_t>(n));
    }
    (void)socks5::WriteAll(conn.get(), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });

  auto dialer = c->Dialer(socks5::AuthInfo{"cloistra", "isolation:1"});
  ASSERT_TRUE(dialer) << dialer.error().What();
  auto s = dialer->Dial("127.0.0.1", port);
  std::string page;
  if (s) {
    EXPECT_TRUE(socks5::WriteAll(s->get(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    page = ReadToEnd(s->get());
  } else {
    ADD_FAILURE() << s.error().What();
    // Lets the server's accept return.
    (void)net::Dial("tcp", fmt::format("127.0.0.1:{}", port));
  }
  server.join();
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 OK")) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\nhello")) << page;
}

int floodSeq(const Response& ev) {
  auto at = ev.Reply.find("FLOOD SEQ=");
  return at == std::string::npos ? -1 : std::stoi(ev.Reply.substr(at + 10));
}

TEST(ControlPortDaemon, RepliesAndEventsStayApartUnderAFlood) {
  // The daemon sends this many events before every reply to a subscriber.
  constexpr int kFlood = 25;
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  TestDaemon d("", {"--flood-events", std::to_string(kFlood)});
  auto c = connect(d);
  ASSERT_TRUE(c);
  c->StartAsyncReader();
  ASSERT_TRUE(c->Request("SETEVENTS STATUS_CLIENT"));

  auto hammer = [&] {
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kRequests; ++i) {
          auto r = c->Request("GETINFO version");
          if (!r || r->Data.size() != 1 || !r->Data[0].starts_with("version=")) ++bad;
        }
      });
    }
    for (auto& t : ts) t.join();
    return bad.load();
  };
  int expected = 1;
  auto takeInOrder = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto ev = c->NextEvent();
      ASSERT_TRUE(ev) << ev.error().What();
      ASSERT_EQ(floodSeq(*ev), expected++) << ev->Reply;
    }
  };

  // Nobody takes events: every reply must still arrive, and no event be lost.
  EXPECT_EQ(hammer(), 0);
  takeInOrder(kFlood * (1 + kThreads * kRequests));

  // A consumer takes events while the requests run.
  std::thread consumer([&] { takeInOrder(kFlood * kThreads * kRequests); });
  EXPECT_EQ(hammer(), 0);
  consumer.join();
}

}  // namespace
}  // namespace cloistra::controlport
