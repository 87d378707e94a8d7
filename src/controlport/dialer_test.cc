// Dialer: the daemon names its SOCKS listener, and the dialer reaches a
// loopback web server through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "controlport/conn.h"
#include "controlport/testpeer.h"
#include "socks5/socks5.h"
#include "socks5/testutil.h"

namespace cloistra::controlport {
namespace {

using namespace socks5::testutil;
using testing::TestPeer;

// Serves one HTTP request with a fixed page.
std::thread serveOnePage(socks5::Socket listener) {
  // The thread owns the listener and the accepted socket. Both close when it returns, and that
  // gives the SOCKS relay its end of file.
  return std::thread([l = std::move(listener)] {
    socks5::Socket c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string req;
    char buf[1024];
    // The blank line that ends the headers may be split between reads, so it is looked for in
    // everything received so far.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    (void)socks5::WriteAll(c.get(), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
}

// A one-connection SOCKS server that remembers the credentials it saw and
// relays the target's answer back.
std::thread serveOneSocks(socks5::Socket listener, std::optional<socks5::AuthInfo>* seen) {
  // The credentials are written to seen on this thread, so the caller may read them only after
  // joining it.
  return std::thread([l = std::move(listener), seen] {
    socks5::Socket c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto req = socks5::Handshake(c.get());
    if (!req) return;
    *seen = req->Auth;
    auto up = net::Dial("tcp", req->Addr.addrStr + ":" + req->Addr.portStr);
    if (!up) {
      (void)socks5::Reply(*req, socks5::kConnectionRefused);
      return;
    }
    (void)socks5::Reply(*req, socks5::kSucceeded);
    // One read of at most 1024 bytes goes up, then the target's whole answer comes back once it
    // closes. This suits the test's 27-byte request, sent in one call; a longer exchange would
    // need a real two-way relay.
    char buf[1024];
    ssize_t n = ::read(c.get(), buf, sizeof buf);
    if (n > 0) (void)socks5::WriteAll(up->get(), std::string_view(buf, static_cast<std::size_t>(n)));
    (void)socks5::WriteAll(c.get(), ReadToEnd(up->get()));
  });
}

TEST(Dialer, FetchesAPageThroughTheDaemonsListener) {
  auto [web, webPort] = ListenTcpLoopback();
  std::string socksPath = TempSocketPath("cp-socks");
  std::optional<socks5::AuthInfo> seen;
  // Both listeners exist before their threads run, so a connection made before accept is reached
  // waits in the queue instead of being refused.
  std::thread webThread = serveOnePage(std::move(web));
  std::thread socksThread = serveOneSocks(ListenUnix(socksPath), &seen);

  TestPeer peer([&](const std::string& line) {
    if (line == "GETINFO net/listeners/socks") return "250-net/listeners/socks=\"unix:" + socksPath + "\"\r\n250 OK\r\n";
    return std::string("510 Unrecognized command\r\n");
  });
  auto conn = peer.Client();
  auto dialer = conn->Dialer(socks5::AuthInfo{"cloistra", "isolation:42"});
  ASSERT_TRUE(dialer) << dialer.error().What();
  // The daemon's quoted "unix:<path>" is split into the network and the bare path.
  EXPECT_EQ(dialer->network, "unix");
  EXPECT_EQ(dialer->address, socksPath);

  auto s = dialer->Dial("127.0.0.1", webPort);
  ASSERT_TRUE(s) << s.error().What();
  ASSERT_TRUE(socks5::WriteAll(s->get(), "GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
  std::string page = ReadToEnd(s->get());
  // Joining comes before the check of seen, and only after the page was read to its end, since the
  // relay thread finishes by sending it.
  socksThread.join();
  webThread.join();
  ::unlink(socksPath.c_str());
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 OK")) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\nhello")) << page;
  // The colon inside the second field arrives unchanged and is not taken for a separator.
  EXPECT_EQ(seen, (socks5::AuthInfo{"cloistra", "isolation:42"}));
}

TEST(Dialer, FailsWithTheListenerLookup) {
  TestPeer peer([](const std::string&) { return std::string("552 Unrecognized key \"net/listeners/socks\"\r\n"); });
  // The connection is a temporary that is gone after this statement; the result with its error
  // outlives it.
  auto dialer = peer.Client()->Dialer();
  ASSERT_FALSE(dialer);
  EXPECT_EQ(dialer.error().What(), "552 Unrecognized entity: Unrecognized key \"net/listeners/socks\"");
}

TEST(Dial, Networks) {
  std::string path = TempSocketPath("cp-ctl");
  socks5::Socket unixListener = ListenUnix(path);
  auto [tcpListener, port] = ListenTcpLoopback();
  // An empty error means that dialing must succeed. Nobody accepts on either listener: the kernel
  // completes the connection from its queue, and Dial waits for no greeting. The "localhost" case
  // shows that names are not resolved.
  struct {
    std::string network, address, error;
  } cases[] = {
      {"unix", path, ""},
      {"tcp", fmt::format("127.0.0.1:{}", port), ""},
      {"unix", path + ".absent", "dial unix " + path + ".absent: No such file or directory"},
      {"tcp", fmt::format("localhost:{}", port), fmt::format("dial tcp localhost:{}: not a numeric address", port)},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network"},
  };
  for (const auto& c : cases) {
    auto conn = Dial(c.network, c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << c.address << ": " << conn.error().What();
    } else {
      ASSERT_FALSE(conn) << c.address;
      EXPECT_EQ(conn.error().What(), c.error);
    }
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace cloistra::controlport
