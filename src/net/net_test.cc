#include "vesk/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <sstream>
#include <vector>
#include <thread>
#include <utility>

#include "core/fsutil.h"
#include "config/temphome_testing.h"

namespace cloistra::vesk {
namespace {

using config::TempHome;

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Listener, UnixReplacesStaleFileAndRemovesItOnClose) {
  TempHome home;
  std::string path = home.root + "/sock";
  ASSERT_TRUE(WriteFileAtomic(path, "stale", 0600));
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l) << l.error().What();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::promise<Error> ended;
  (*l)->Serve([](Fd c) { writeAll(c.get(), "hi"); }, [&](const Error& e) { ended.set_value(e); });
  auto c = Dial("unix", path);
  ASSERT_TRUE(c);
  EXPECT_EQ(readAll(c->get()), "hi");

  (*l)->Close();
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(ended.get_future().get().What(), "use of closed network connection");
  EXPECT_FALSE(Dial("unix", path));
}

// The descriptor of the unix listener bound at `path`, found through the
// kernel's table of unix sockets; -1 when there is none.
int listenerFdOf(const std::string& path) {
  auto table = ReadFile("/proc/net/unix");
  if (!table) return -1;
  std::istringstream lines(*table);
  std::string line, inode;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() == 8 && f[7] == path) inode = f[6];
  }
  if (inode.empty()) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]") {
      return std::stoi(e.path().filename().string());
    }
  }
  return -1;
}

TEST(Listener, AnAcceptErrorThatIsNotTemporaryClosesTheListener) {
  TempHome home;
  std::string path = home.root + "/sock";
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l);
  std::promise<Error> ended;
  (*l)->Serve([](Fd c) { writeAll(c.get(), "hi"); }, [&](const Error& e) { ended.set_value(e); });
  int fd = listenerFdOf(path);
  ASSERT_GE(fd, 0);
  // A file that is no socket under the listener's number: the next accept
  // fails for good. One connection wakes an accept already waiting on the
  // socket itself; whether it is served does not matter here.
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::dup2(devNull.get(), fd), fd);
  (void)Dial("unix", path);
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(end.get().What(), "accept: Socket operation on non-socket");
  EXPECT_FALSE(FileExists(path)) << "a listener that stopped accepting must not leave its socket file";
}

TEST(Listener, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempHome home;
  ASSERT_EQ(::chmod(home.root.c_str(), 0755), 0);
  std::string path = home.root + "/sock";
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l);
  (*l)->Serve([](Fd c) { writeAll(c.get(), "hi"); });
  // Opened wide on purpose: only the peer check stands in the way now.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    auto c = Dial("unix", path);
    if (!c) _exit(3);
    _exit(readAll(c->get()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's connection was served";
  auto mine = Dial("unix", path);
  ASSERT_TRUE(mine);
  EXPECT_EQ(readAll(mine->get()), "hi");
}

TEST(Listener, TcpOnLoopback) {
  auto l = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().What();
  (*l)->Serve([](Fd c) { writeAll(c.get(), "tcp"); });
  auto c = Dial("tcp", (*l)->Address());
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(readAll(c->get()), "tcp");
  EXPECT_FALSE(Dial("tcp", "127.0.0.1"));
  EXPECT_FALSE(Dial("udp", "127.0.0.1:1"));
}

TEST(CopyLoop, RelaysBothWaysAndEndsWhenOneSideCloses) {
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  auto relay = std::async(std::launch::async, [&] { copyLoop(a[1], b[1]); });
  // Past the point where the relay switches to splice.
  std::string big;
  for (int i = 0; big.size() < (4 << 20); ++i) big += std::to_string(i) + ',';
  auto writer = std::async(std::launch::async, [&] { return writeAll(a[0], big).has_value(); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    ssize_t n = ::read(b[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, big);
  ASSERT_TRUE(writeAll(b[0], "back"));
  ASSERT_EQ(::read(a[0], buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "back");

  ::close(b[0]);
  relay.get();  // returns: the other direction was shut down as well
  EXPECT_EQ(::read(a[0], buf, sizeof buf), 0);
  for (int fd : {a[0], a[1], b[1]}) ::close(fd);
}

// Two connected stream sockets of the given kind ("unix" or "tcp").
std::pair<Fd, Fd> connectedPair(const std::string& kind) {
  if (kind == "unix") {
    int p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return {};
    return {Fd(p[0]), Fd(p[1])};
  }
  auto l = Listener::Tcp("127.0.0.1:0");
  if (!l) return {};
  auto c = Dial("tcp", (*l)->Address());
  auto s = (*l)->Accept();
  if (!c || !s) return {};
  return {std::move(*c), std::move(*s)};
}

TEST(CopyLoop, DeliversEverythingASideSentBeforeClosingToASlowReader) {
  // The sender closes while most of its bytes still wait in the relay's
  // sockets; a unix socket then reports the hang-up at once, long before the
  // queued bytes are read. Sizes on both sides of the switch to splice.
  struct Case {
    std::string kind;
    std::size_t size;
  };
  for (const Case& c : {Case{"unix", 200 << 10}, Case{"unix", 6 << 20}, Case{"tcp", 200 << 10}, Case{"tcp", 6 << 20}}) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.size));
    auto [reader, relayIn] = connectedPair(c.kind);
    auto [relayOut, sender] = connectedPair(c.kind);
    ASSERT_TRUE(reader && relayIn && relayOut && sender);
    auto relay = std::async(std::launch::async, [&] { copyLoop(relayIn.get(), relayOut.get()); });
    std::string data;
    for (int i = 0; data.size() < c.size; ++i) data += std::to_string(i) + ';';
    auto writer = std::async(std::launch::async, [&, fd = sender.get()] {
      bool ok = writeAll(fd, data).has_value();
      ::shutdown(fd, SHUT_RDWR);
      return ok;
    });
    // Let the relay fill the reader's socket and stall on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string got = readAll(reader.get());
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
    relay.get();
  }
}

TEST(CopyLoop, CarriesBulkBothWaysAtOnce) {
  // Both directions pass the switch to the blocking bulk copy: one takes a
  // pooled thread, the other the relay's own.
  auto [left, relayIn] = connectedPair("unix");
  auto [relayOut, right] = connectedPair("unix");
  auto relay = std::async(std::launch::async, [&] { copyLoop(relayIn.get(), relayOut.get()); });
  std::string there(3 << 20, 'x'), back(3 << 20, 'y');
  auto sendThere = std::async(std::launch::async, [&] { return writeAll(left.get(), there).has_value(); });
  auto sendBack = std::async(std::launch::async, [&] { return writeAll(right.get(), back).has_value(); });
  auto readN = [](int fd, std::size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  };
  auto gotBack = std::async(std::launch::async, [&] { return readN(left.get(), back.size()); });
  EXPECT_TRUE(readN(right.get(), there.size()) == there);
  EXPECT_TRUE(gotBack.get() == back);
  EXPECT_TRUE(sendThere.get());
  EXPECT_TRUE(sendBack.get());
  left.reset();
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(CopyLoop, AnIdleRelayEndsWhenEitherSideCloses) {
  for (int closing : {0, 1}) {
    SCOPED_TRACE(closing);
    auto [left, relayIn] = connectedPair("unix");
    auto [relayOut, right] = connectedPair("unix");
    auto relay = std::async(std::launch::async, [&] { copyLoop(relayIn.get(), relayOut.get()); });
    Fd& gone = closing == 0 ? left : right;
    Fd& stays = closing == 0 ? right : left;
    gone.reset();
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    char b;
    EXPECT_EQ(::read(stays.get(), &b, 1), 0) << "the other side must see the end";
  }
}

TEST(WriteAllFor, GivesUpOnAPeerThatDoesNotRead) {
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  std::string chunk(1 << 16, 'y');
  Status s;
  for (int i = 0; i < 1000 && s; ++i) s = writeAllFor(p[0], chunk, std::chrono::milliseconds(50));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "write: timed out");
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace cloistra::vesk
