// The SOCKS surrogate when the process runs out of descriptors: every
// browser connection still gets a SOCKS reply, and the surrogate serves
// again once descriptors are free.
#include "surrogates/socks_proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "net/socket.h"

namespace cloistra::surrogates {
namespace {

// Reads exactly n bytes within 10 seconds; nullopt on end, error or time-out.
std::optional<std::string> readN(int fd, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    char buf[256];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// A stand-in for the daemon's SOCKS listener, written from the protocol:
// takes username/password, answers every CONNECT with success and keeps
// the connection open until the test ends.
class Upstream {
 public:
  explicit Upstream(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 512) != 0) std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.push_back(c);
        workers_.emplace_back([c] {
          auto greeting = readN(c, 2);
          if (!greeting || !readN(c, static_cast<unsigned char>((*greeting)[1]))) return;
          if (!sendAll(c, std::string("\x05\x02", 2))) return;
          auto ver = readN(c, 2);
          if (!ver || !readN(c, static_cast<unsigned char>((*ver)[1]))) return;
          auto plen = readN(c, 1);
          if (!plen || !readN(c, static_cast<unsigned char>((*plen)[0]))) return;
          if (!sendAll(c, std::string("\x01\x00", 2))) return;
          auto head = readN(c, 5);  // through the length of a name
          if (!head || !readN(c, static_cast<unsigned char>((*head)[4]) + 2)) return;
          (void)sendAll(c, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        });
      }
    });
  }
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    // Every connection's thread ends before its descriptor is closed: a
    // thread still reading a closed number could read whatever the next
    // round of the test opens under it.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A browser's request for example.kerrow:80 with credentials, each step
// sent once the previous answer is in, as clients do; the reply code, or
// nullopt when the connection ended without a reply.
std::optional<int> request(int fd) {
  if (!sendAll(fd, std::string("\x05\x01\x02", 3))) return std::nullopt;
  auto choice = readN(fd, 2);
  if (!choice || (*choice)[1] != '\x02') return std::nullopt;
  if (!sendAll(fd, std::string("\x01\x01u\x01p", 5))) return std::nullopt;
  auto auth = readN(fd, 2);
  if (!auth || (*auth)[1] != '\x00') return std::nullopt;
  if (!sendAll(fd, std::string("\x05\x01\x00\x03\x0e", 5) + "example.kerrow" + std::string("\x00\x50", 2))) {
    return std::nullopt;
  }
  auto reply = readN(fd, 10);
  if (!reply) return std::nullopt;
  return static_cast<unsigned char>((*reply)[1]);
}

TEST(SocksProxy, OutOfDescriptorsEveryConnectionGetsAReplyAndServiceComesBack) {
  // Two limits of opposite parity: with two descriptors per served
  // connection, one runs out at accept, the other during the handshake.
  for (rlim_t limit : {48, 49}) {
    SCOPED_TRACE(limit);
    char tmpl[] = "/tmp/cloistra-socks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    Upstream up(dir + "/daemon");

    // The surrogate in a process of its own with few descriptors.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      rlimit lim{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
      config::Config cfg;
      cfg.RuntimeDir = dir + "/run";
      auto p = socksProxy::launch(cfg, "unix", dir + "/daemon");
      if (!p) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    std::vector<UniqueFd> served;
    int refused = 0, unanswered = 0;
    for (int i = 0; i < 40; ++i) {
      auto c = net::Dial("unix", dir + "/run/socks");
      ASSERT_TRUE(c) << c.error().What();
      auto code = request(c->get());
      if (!code) {
        ++unanswered;
      } else if (*code == 0) {
        served.push_back(std::move(*c));
      } else {
        EXPECT_EQ(*code, 1) << "the general-failure reply";
        ++refused;
      }
    }
    EXPECT_EQ(unanswered, 0) << served.size() << " served, " << refused << " refused";
    EXPECT_GT(refused, 0) << "the limit was never reached";
    EXPECT_FALSE(served.empty());

    // With the held connections gone, a new one is served again.
    served.clear();
    std::optional<int> again;
    for (int i = 0; i < 50 && again != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto c = net::Dial("unix", dir + "/run/socks");
      ASSERT_TRUE(c);
      again = request(c->get());
    }
    EXPECT_EQ(again, 0);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace cloistra::surrogates
