// The client dialer against an independently written SOCKS5 server,
// Debian's microsocks, on a free loopback port.
#include "socks5/dialer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "socks5/testutil.h"

extern char** environ;

namespace cloistra::socks5 {
namespace {

using namespace std::chrono_literals;

// microsocks on 127.0.0.1 at a port that was free a moment before; with
// `user` set it wants those credentials, else none.
class Microsocks {
 public:
  // Tries up to five ports. pid_ is set only once the server has taken a connection, so a failed
  // start leaves it at -1 and the test must ask Running() before it uses Address().
  explicit Microsocks(std::optional<AuthInfo> user = std::nullopt) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      auto [probe, port] = testutil::ListenTcpLoopback();
      // The probe has to be closed before the server can bind the port, which leaves a gap in
      // which another process may take it; the outer loop then draws a new port.
      probe.Close();
      std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
      if (user) args.insert(args.end(), {"-u", user->Uname, "-P", user->Passwd});
      // argv holds pointers into the strings of args, so args must not change or go away before
      // the spawn.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      int rc = ::posix_spawnp(&pid, "microsocks", &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) return;
      address_ = fmt::format("127.0.0.1:{}", port);
      // Listening once a plain connect gets through; gone if the port was taken meanwhile.
      for (int i = 0; i < 200; ++i) {
        // Tried up to 200 times with 10 ms between, so a server that never listens costs about two
        // seconds per attempt.
        if (net::Dial("tcp", address_)) {
          pid_ = pid;
          break;
        }
        // WNOHANG gives 0 while the child still runs, so only a child that has exited ends the
        // wait early.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A loopback target that greets each connection with `hello` and then
// echoes, so a dialer that read past the SOCKS reply would lose the greeting.
class Target {
 public:
  // The listener is in place before the thread starts, since the thread reads listener_ and hello_
  // without a lock. Connections are served one after another.
  explicit Target(std::string hello) : hello_(std::move(hello)) {
    auto [l, port] = testutil::ListenTcpLoopback();
    listener_ = std::move(l);
    port_ = port;
    thread_ = std::thread([this] {
      for (;;) {
        Socket c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        (void)WriteAll(c.get(), hello_);
        char buf[256];
        ssize_t n;
        while ((n = ::read(c.get(), buf, sizeof buf)) > 0) (void)WriteAll(c.get(), std::string_view(buf, n));
      }
    });
  }
  // Shutting the listener down wakes the blocked accept on Linux. A connection still open would
  // hold the thread in read and block the join, so streams to the target have to be closed first.
  ~Target() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::string hello_;
  Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// On failure, or after five seconds, the result is empty, so the comparison in the test fails
// instead of the read hanging.
std::string readN(const Socket& s, std::size_t n) {
  std::string got(n, '\0');
  if (!ReadFull(s.get(), std::as_writable_bytes(std::span(got.data(), n)), Clock::now() + 5s)) got.clear();
  return got;
}

TEST(DialerAgainstMicrosocks, ReachesTargetsWithAndWithoutCredentials) {
  Target target("hello from the target\n");
  const AuthInfo creds{"cloistra", "isolation:7"};
  struct Case {
    const char* name;
    std::optional<AuthInfo> server, client;
    std::string to;
  };
  const Case cases[] = {
      {"CredentialsByNumericAddress", creds, creds, fmt::format("127.0.0.1:{}", target.Port())},
      {"CredentialsByName", creds, creds, fmt::format("localhost:{}", target.Port())},
      {"NoAuthentication", std::nullopt, std::nullopt, fmt::format("127.0.0.1:{}", target.Port())},
  };
  for (const auto& c : cases) {
    Microsocks ms(c.server);
    ASSERT_TRUE(ms.Running()) << c.name;
    for (int i = 0; i < 3; ++i) {
      auto s = Dialer{"tcp", ms.Address(), c.client, 5s}.Dial(c.to);
      ASSERT_TRUE(s) << c.name << ": " << s.error().What();
      // 22 is the greeting's full length with its newline; the ping below then shows that the
      // stream carries bytes both ways with nothing left over.
      EXPECT_EQ(readN(*s, 22), "hello from the target\n") << c.name;
      ASSERT_TRUE(WriteAll(s->get(), "ping"));
      EXPECT_EQ(readN(*s, 4), "ping") << c.name;
    }
  }
}

// NoCredentials fails at the method choice, WrongPassword at the credentials' status and
// TargetRefuses at the reply to CONNECT, so each has its own error text.
TEST(DialerAgainstMicrosocks, Refusals) {
  auto [closed, closedPort] = testutil::ListenTcpLoopback();
  closed.Close();  // nothing listens there now
  Target target("");
  Microsocks ms(AuthInfo{"cloistra", "right"});
  ASSERT_TRUE(ms.Running());
  struct Case {
    const char* name;
    std::optional<AuthInfo> client;
    std::uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"WrongPassword", AuthInfo{"cloistra", "wrong"}, target.Port(), "socks5: username/password authentication failed"},
      {"NoCredentials", std::nullopt, target.Port(), "socks5: no acceptable authentication methods"},
      {"TargetRefuses", AuthInfo{"cloistra", "right"}, closedPort, ReplyCodeError(kConnectionRefused).What()},
  };
  for (const auto& c : cases) {
    auto s = Dialer{"tcp", ms.Address(), c.client, 5s}.Dial(fmt::format("127.0.0.1:{}", c.port));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().What(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace cloistra::socks5
