/*
 * Runs the listener, the relay, the dial and read/write helpers and the waiter against real kernel
 * sockets. Unix listeners get a temporary directory per test, and TCP ones use loopback with a
 * port the kernel picks. Most listener cases serve a handler that writes one short word, then dial
 * and read to the end of the stream, so the word shows which listener answered. Relay cases run
 * Relay on a second thread between the inner ends of two connected pairs and drive the outer ends.
 * Where a fault would show as a hang, many waits carry a time limit so that the test fails
 * instead.
 */
#include "net/listener.h"
#include "net/relay.h"
#include "net/socket.h"
#include "net/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <sstream>
#include <vector>
#include <thread>
#include <tuple>
#include <utility>

#include "core/fsutil.h"

namespace cloistra::net {
namespace {

// A fresh private directory, removed with everything in it.
struct TempDir {
  // mkdtemp fills in the X's in place, so the template must be a writable array. It makes the
  // directory with mode 0700, which tests that need other users to get in have to widen.
  TempDir() {
    char tmpl[] = "/tmp/cloistra-net-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
  }
  ~TempDir() {
    // With an error code to fill, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

// Returns only once the peer has closed or shut down its end, or a read fails; what arrived before
// that is kept.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A socket file nobody listens on any more, as a killed server leaves it.
void staleSocketAt(const std::string& path) {
  auto addr = ParseAddress("unix", path);
  // A fatal assertion leaves only this helper; the calling test still goes on.
  ASSERT_TRUE(addr);
  // Closed on return with no unlink: the file stays at `path`, and connecting to it is refused
  // from then on.
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->len), 0);
  ASSERT_EQ(::listen(s.get(), 1), 0);
}

TEST(Listener, UnixReplacesStaleSocketAndRemovesItOnClose) {
  TempDir home;
  std::string path = home.root + "/sock";
  staleSocketAt(path);
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l) << l.error().What();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A promise takes one value, so a second call of the end callback would throw.
  std::promise<Error> ended;
  (*l)->Serve([](UniqueFd c) { WriteAll(c.get(), "hi"); }, [&](const Error& e) { ended.set_value(e); });
  auto c = Dial("unix", path);
  ASSERT_TRUE(c);
  EXPECT_EQ(readAll(c->get()), "hi");

  (*l)->Close();
  EXPECT_FALSE(FileExists(path));
  // get() blocks until the callback has run, so the test does not depend on which thread calls it.
  EXPECT_EQ(ended.get_future().get().What(), "use of closed network connection");
  EXPECT_FALSE(Dial("unix", path));
}

TEST(Listener, UnixLeavesWhatIsNotAStaleSocketAlone) {
  TempDir home;
  const std::string live = home.root + "/live", file = home.root + "/file", dir = home.root + "/dir";
  auto first = Listener::Unix(live);
  ASSERT_TRUE(first) << first.error().What();
  ASSERT_TRUE(WriteFileAtomic(file, "user data", 0600));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {live, "listen unix " + live + ": a server is listening there already"},
      {file, "listen unix " + file + ": not a socket, left as it is"},
      {dir, "listen unix " + dir + ": not a socket, left as it is"},
  };
  // The message tells the refusals apart: the live socket is refused for its server, the file and
  // the directory for their type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto l = Listener::Unix(c.path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().What(), c.error);
  }
  // A file that can't be read gives an empty string here and fails the comparison.
  EXPECT_EQ(ReadFile(file).value_or(""), "user data");
  EXPECT_TRUE(DirExists(dir));
  // The first listener still serves its path, and no staging is left.
  (*first)->Serve([](UniqueFd c) { WriteAll(c.get(), "first"); });
  auto c = Dial("unix", live);
  ASSERT_TRUE(c);
  EXPECT_EQ(readAll(c->get()), "first");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.root)) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before they are compared as a whole;
  // any extra entry fails the test.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "file", "live"}));
}

// The descriptor of the unix listener serving `path`, found through the
// kernel's table of unix sockets, which names the socket by where it was
// bound (beside `path`, before it was moved there); -1 when there is none.
int listenerFdOf(const std::string& path) {
  auto table = ReadFile("/proc/net/unix");
  if (!table) return -1;
  const std::string dir = std::filesystem::path(path).parent_path().string() + "/";
  std::istringstream lines(*table);
  std::string line, inode;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // A bound socket's row has eight fields, with the inode seventh and the path last; an unbound
    // one has no path. The heading splits into eight words too, but its last does not start with
    // `dir`. The last match wins, so the directory should hold just one bound socket.
    if (f.size() == 8 && f[7].starts_with(dir)) inode = f[6];
  }
  if (inode.empty()) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Links here read like "socket:[12345]", with the inode between the brackets. A link that
    // can't be read gives an empty path, which matches nothing.
    if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]") {
      return std::stoi(e.path().filename().string());
    }
  }
  return -1;
}

TEST(Listener, AnAcceptErrorThatIsNotTemporaryClosesTheListener) {
  TempDir home;
  std::string path = home.root + "/sock";
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l);
  std::promise<Error> ended;
  (*l)->Serve([](UniqueFd c) { WriteAll(c.get(), "hi"); }, [&](const Error& e) { ended.set_value(e); });
  int fd = listenerFdOf(path);
  ASSERT_GE(fd, 0);
  // A file that is no socket under the listener's number: the next accept
  // fails for good. One connection wakes an accept already waiting on the
  // socket itself; whether it is served does not matter here.
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // dup2 swaps the file in at that number in one step, so the number is never free for another
  // thread to take in between.
  ASSERT_EQ(::dup2(devNull.get(), fd), fd);
  (void)Dial("unix", path);
  auto end = ended.get_future();
  // Limited to five seconds, so a listener that keeps retrying the accept fails the test instead
  // of hanging it.
  ASSERT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(end.get().What(), "accept: Socket operation on non-socket");
  // Checked as soon as the callback's value is in, so the file has to be gone before the callback
  // runs.
  EXPECT_FALSE(FileExists(path)) << "a listener that stopped accepting must not leave its socket file";
}

TEST(Listener, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir home;
  // The directory starts as 0700, which would stop the other user before the socket is reached.
  ASSERT_EQ(::chmod(home.root.c_str(), 0755), 0);
  std::string path = home.root + "/sock";
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l);
  (*l)->Serve([](UniqueFd c) { WriteAll(c.get(), "hi"); });
  // Opened wide on purpose: only the peer check stands in the way now.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The child reports by exit code: 0 when it connected but got no bytes, 1 when it was served, 2
  // when it could not change user and 3 when the dial failed. It leaves through _exit, so the
  // parent's TempDir is not removed by the child's copy.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    auto c = Dial("unix", path);
    if (!c) _exit(3);
    _exit(readAll(c->get()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's connection was served";
  // The listener must still serve its own user after turning a peer away.
  auto mine = Dial("unix", path);
  ASSERT_TRUE(mine);
  EXPECT_EQ(readAll(mine->get()), "hi");
}

TEST(Listener, ServesNewConnectionsWhileOthersLastAndClosesWithoutWaitingForThem) {
  TempDir home;
  auto l = Listener::Unix(home.root + "/sock");
  ASSERT_TRUE(l);
  std::promise<void> release;
  // Each handler holds its own copy of the future, and one set_value releases them all.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ends{0};
  // Each connection holds its thread until the end of the test.
  (*l)->Serve(
      [released](UniqueFd c) {
        WriteAll(c.get(), "in");
        released.wait();
      },
      [&](const Error&) { ++ends; });
  // Keeps the client ends open, so that all six connections last at the same time.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 6; ++i) {
    auto c = Dial("unix", home.root + "/sock");
    ASSERT_TRUE(c);
    std::byte got[2];
    // Every greeting must arrive while the earlier handlers are still blocked. A listener serving
    // one connection at a time would greet connection 0 and time out on connection 1.
    ASSERT_TRUE(ReadFull(c->get(), got, Clock::now() + std::chrono::seconds(10))) << "connection " << i;
    held.push_back(std::move(*c));
  }
  auto closed = std::async(std::launch::async, [&] { (*l)->Close(); });
  // Not a fatal check: the release below must still happen, since the future's destructor waits
  // for Close to return.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Close waited for the connections being served";
  EXPECT_EQ(ends.load(), 1);
  EXPECT_FALSE(Dial("unix", home.root + "/sock"));
  release.set_value();
  closed.wait();
}

TEST(Listener, TcpOnLoopback) {
  auto l = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().What();
  (*l)->Serve([](UniqueFd c) { WriteAll(c.get(), "tcp"); });
  // Port 0 lets the kernel choose, so the address to dial has to come from the listener.
  auto c = Dial("tcp", (*l)->Address());
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(readAll(c->get()), "tcp");
  // Both are refused while the address is parsed, the first for its missing port and the second
  // for its network.
  EXPECT_FALSE(Dial("tcp", "127.0.0.1"));
  EXPECT_FALSE(Dial("udp", "127.0.0.1:1"));
}

TEST(Relay, RelaysBothWaysAndEndsWhenOneSideCloses) {
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  auto relay = std::async(std::launch::async, [&] { Relay(a[1], b[1]); });
  // Past the point where the relay switches to splice.
  std::string big;
  // Running numbers rather than one repeated byte, so a lost or swapped piece shows up in the
  // comparison. 4 MiB is four times what a direction carries before it leaves the poll loop.
  for (int i = 0; big.size() < (4 << 20); ++i) big += std::to_string(i) + ',';
  // Written from another thread because the sockets can't hold 4 MiB: the write finishes only
  // while this thread reads.
  auto writer = std::async(std::launch::async, [&] { return WriteAll(a[0], big).has_value(); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    ssize_t n = ::read(b[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, big);
  // This direction has carried nothing so far, so the poll loop must still serve it while the
  // other is a bulk copy.
  ASSERT_TRUE(WriteAll(b[0], "back"));
  ASSERT_EQ(::read(a[0], buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "back");

  ::close(b[0]);
  relay.get();  // returns: the other direction was shut down as well
  // Relay shuts its sockets down, so the outer end of the other pair sees the end of the stream.
  EXPECT_EQ(::read(a[0], buf, sizeof buf), 0);
  // Relay leaves closing to its caller; b[0] is closed already.
  for (int fd : {a[0], a[1], b[1]}) ::close(fd);
}

// Two connected stream sockets of the given kind ("unix" or "tcp").
std::pair<UniqueFd, UniqueFd> connectedPair(const std::string& kind) {
  if (kind == "unix") {
    int p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return {};
    return {UniqueFd(p[0]), UniqueFd(p[1])};
  }
  auto l = Listener::Tcp("127.0.0.1:0");
  if (!l) return {};
  auto c = Dial("tcp", (*l)->Address());
  // The kernel completes the connection from the listen queue, so dialling first and accepting
  // afterwards works on one thread.
  auto s = (*l)->Accept();
  if (!c || !s) return {};
  return {std::move(*c), std::move(*s)};
}

TEST(Relay, DeliversEverythingASideSentBeforeClosingToASlowReader) {
  // The sender closes while most of its bytes still wait in the relay's
  // sockets; a unix socket then reports the hang-up at once, long before the
  // queued bytes are read. Sizes on both sides of the switch to splice.
  struct Case {
    std::string kind;
    std::size_t size;
  };
  // 200 << 10 is 204,800 bytes and stays in the poll loop; 6 << 20 is 6,291,456 and passes the
  // switch at 1 << 20.
  for (const Case& c : {Case{"unix", 200 << 10}, Case{"unix", 6 << 20}, Case{"tcp", 200 << 10}, Case{"tcp", 6 << 20}}) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.size));
    auto [reader, relayIn] = connectedPair(c.kind);
    auto [relayOut, sender] = connectedPair(c.kind);
    ASSERT_TRUE(reader && relayIn && relayOut && sender);
    auto relay = std::async(std::launch::async, [&] { Relay(relayIn.get(), relayOut.get()); });
    std::string data;
    for (int i = 0; data.size() < c.size; ++i) data += std::to_string(i) + ';';
    auto writer = std::async(std::launch::async, [&, fd = sender.get()] {
      // Success means the kernel took every byte, not that the relay has read them; the shutdown
      // follows right behind.
      bool ok = WriteAll(fd, data).has_value();
      ::shutdown(fd, SHUT_RDWR);
      return ok;
    });
    // Let the relay fill the reader's socket and stall on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ends only when the relay shuts the reader's connection down, so a relay that stops early
    // shows as missing bytes.
    std::string got = readAll(reader.get());
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(got.size(), data.size());
    // Compared as a bool so that a failure does not print megabytes; the size check above gives
    // the numbers.
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
    relay.get();
  }
}

TEST(Relay, CarriesBulkBothWaysAtOnce) {
  // Both directions pass the switch to the blocking bulk copy: one takes a
  // pooled thread, the other the relay's own.
  auto [left, relayIn] = connectedPair("unix");
  auto [relayOut, right] = connectedPair("unix");
  auto relay = std::async(std::launch::async, [&] { Relay(relayIn.get(), relayOut.get()); });
  std::string there(3 << 20, 'x'), back(3 << 20, 'y');
  auto sendThere = std::async(std::launch::async, [&] { return WriteAll(left.get(), there).has_value(); });
  auto sendBack = std::async(std::launch::async, [&] { return WriteAll(right.get(), back).has_value(); });
  // Counts bytes instead of reading to the end, because the relay stays open until `left` is
  // closed below.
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
  // Both ends are read at the same time, so neither direction has to wait for the other to be
  // drained.
  auto gotBack = std::async(std::launch::async, [&] { return readN(left.get(), back.size()); });
  EXPECT_TRUE(readN(right.get(), there.size()) == there);
  EXPECT_TRUE(gotBack.get() == back);
  EXPECT_TRUE(sendThere.get());
  EXPECT_TRUE(sendBack.get());
  // Ends one bulk copy, which shuts both sockets down and so wakes the other copy from its
  // blocking call.
  left.reset();
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Relay, AnIdleRelayEndsWhenEitherSideCloses) {
  for (int closing : {0, 1}) {
    SCOPED_TRACE(closing);
    auto [left, relayIn] = connectedPair("unix");
    auto [relayOut, right] = connectedPair("unix");
    auto relay = std::async(std::launch::async, [&] { Relay(relayIn.get(), relayOut.get()); });
    // The pass picks which end closes, so the end is noticed once on each of the relay's two
    // sockets.
    UniqueFd& gone = closing == 0 ? left : right;
    UniqueFd& stays = closing == 0 ? right : left;
    gone.reset();
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    char b;
    EXPECT_EQ(::read(stays.get(), &b, 1), 0) << "the other side must see the end";
  }
}

TEST(WriteAll, GivesUpAtItsDeadlineOnAPeerThatDoesNotRead) {
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  // `b` stays open and unread: were it closed, the write would fail with a broken pipe instead of
  // a timeout.
  UniqueFd a(p[0]), b(p[1]);
  std::string chunk(1 << 16, 'y');
  Status s;
  // Each call gets its own 50 ms and the loop stops at the first failure. The 1000 rounds only set
  // a limit, 65,536,000 bytes, far beyond what the socket pair is expected to buffer.
  for (int i = 0; i < 1000 && s; ++i) s = WriteAll(a.get(), chunk, Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTimeout)) << s.error().What();
}

TEST(ReadFull, EndOfStreamAndDeadline) {
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  UniqueFd a(p[0]), b(p[1]);
  ASSERT_TRUE(WriteAll(b.get(), "abc"));
  std::byte got[4];
  // Four bytes are asked for and three are there, so the call waits for the last one until the
  // deadline.
  auto r = ReadFull(a.get(), got, Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().What();
  ASSERT_TRUE(WriteAll(b.get(), "d"));
  ASSERT_TRUE(ReadFull(a.get(), std::span(got, 1)));
  EXPECT_EQ(static_cast<char>(got[0]), 'd') << "the bytes of a timed-out read must stay in the stream";
  // With the writer gone the next read meets the end of the stream at once, so it needs no
  // deadline.
  b.reset();
  r = ReadFull(a.get(), got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF)) << r.error().What();
}

TEST(SplitHostPort, Table) {
  // Input, then the expected host and port joined by a bar, or "error" for any refusal. 65536 is
  // one above the highest port.
  const std::tuple<const char*, const char*> cases[] = {
      {"127.0.0.1:9050", "127.0.0.1|9050"},
      {"[::1]:80", "::1|80"},
      {"[fe80::1%lo]:443", "fe80::1%lo|443"},
      {"host.example:0", "host.example|0"},
      {"x.kerrow:80", "x.kerrow|80"},
      {":80", "|80"},
      {"localhost:http", "error"},
      {"127.0.0.1", "error"},
      {"::1:80", "error"},
      {"::1", "error"},
      {"[::1]80", "error"},
      {"[::1]", "error"},
      {"[::1:80", "error"},
      {"a:65536", "error"},
      {"a:-1", "error"},
      {"a:", "error"},
      {"a:8x", "error"},
  };
  for (auto [in, want] : cases) {
    auto r = SplitHostPort(in);
    EXPECT_EQ(r ? fmt::format("{}|{}", r->first, r->second) : "error", want) << in;
  }
}

TEST(Dial, RefusesNamesAndUnknownNetworksAndHonoursTheDeadline) {
  const std::string longPath(200, 'p');
  // A null text means that only the refusal is checked; the 200-byte path is too long for a unix
  // socket address.
  const std::tuple<const char*, std::string, const char*> refused[] = {
      {"tcp", "localhost:80", "dial tcp localhost:80: not a numeric address"},
      {"tcp", "127.0.0.1", "dial address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network"},
      {"unix", "", "dial unix : invalid socket path"},
      {"unix", longPath, nullptr},
  };
  for (auto [network, address, want] : refused) {
    auto c = Dial(network, address);
    ASSERT_FALSE(c) << network << " " << address;
    if (want != nullptr) {
      EXPECT_EQ(c.error().What(), want);
    }
  }
  // A listener whose queue is full and that never accepts: a TCP connect
  // there stalls in the handshake, so only the deadline ends it.
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&in), len), 0);
  ASSERT_EQ(::listen(l.get(), 0), 0);
  // Bound with port 0, so the port to dial has to be read back.
  ASSERT_EQ(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&in), &len), 0);
  const std::string address = fmt::format("127.0.0.1:{}", ntohs(in.sin_port));
  std::vector<UniqueFd> queued;
  // Only a starting value: the first pass of the loop replaces it.
  Result<UniqueFd> c = Fail(Error("none yet"));
  // How many connections fit in the queue is up to the kernel, so the loop dials until one stalls,
  // 64 at most.
  for (int i = 0; i < 64; ++i) {
    c = Dial("tcp", address, Clock::now() + std::chrono::milliseconds(200));
    if (!c) break;
    queued.push_back(std::move(*c));
  }
  ASSERT_FALSE(c) << "the kernel queued every connection";
  // Dial adds its own text around the timeout, so the check asks for the error's kind and not its
  // wording.
  EXPECT_TRUE(c.error().Is(ErrTimeout)) << c.error().What();
}

TEST(Listener, TheSocketIsPrivateInADirectoryOpenToAllAndAMissingDirectoryIsMadePrivate) {
  TempDir home;
  // Mode 01777 is that of /tmp: anyone may create files here, and the sticky bit limits who may
  // remove them.
  ASSERT_EQ(::chmod(home.root.c_str(), 01777), 0);
  for (std::string path : {home.root + "/sock", home.root + "/made/sock"}) {
    SCOPED_TRACE(path);
    auto l = Listener::Unix(path);
    ASSERT_TRUE(l) << l.error().What();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    // Only a directory the listener made itself becomes 0700; one that was there keeps its mode,
    // sticky bit included.
    EXPECT_EQ(st.st_mode & 07777, path.ends_with("made/sock") ? 0700u : 01777u);
    (*l)->Serve([](UniqueFd c) { WriteAll(c.get(), "ok"); });
    auto c = Dial("unix", path);
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(readAll(c->get()), "ok");
  }
  // Nothing of the staging is left beside the sockets.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.root)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // "sock" must be missing as well: each listener went out of scope at the end of its pass and has
  // to take its file along.
  EXPECT_EQ(names, (std::vector<std::string>{"made"}));
}

TEST(Listener, CloseLeavesASocketThatReplacedItsOwn) {
  TempDir home;
  std::string path = home.root + "/sock";
  auto first = Listener::Unix(path);
  ASSERT_TRUE(first);
  // A live socket is never taken over by a listener, but anyone may still
  // move another socket over it.
  auto second = Listener::Unix(home.root + "/other");
  ASSERT_TRUE(second);
  // A bound socket follows its file through a rename, so dialling `path` now reaches the second
  // listener.
  ASSERT_EQ(::rename((home.root + "/other").c_str(), path.c_str()), 0);
  (*second)->Serve([](UniqueFd c) { WriteAll(c.get(), "second"); });
  (*first)->Close();
  auto c = Dial("unix", path);
  ASSERT_TRUE(c) << "closing the first listener removed the second one's socket";
  EXPECT_EQ(readAll(c->get()), "second");
}

// A waiter looks before it sleeps and backs off after looks that failed:
// whatever it did first, it must report what poll would, no sooner and no
// later. Each case runs on one waiter several times, so that both looking
// and backing off are passed through.
TEST(WaiterTest, ReportsWhatPollWould) {
  struct Case {
    const char* name;
    int sendAfterMs;  // -1: nothing is sent
    int timeoutMs;
    int want;  // Wait's result
    int minMs;  // the wait takes at least this long
  };
  // The late cases send after 20 ms but require only 15, because the sender's sleep may begin
  // shortly before the clock is read.
  const Case cases[] = {
      {"already there", 0, -1, 1, 0},
      {"within the look", 0, 1000, 1, 0},
      {"long after the look", 20, -1, 1, 15},
      {"long after the look, with a timeout", 20, 1000, 1, 15},
      {"nothing before the timeout", -1, 30, 0, 30},
      {"no waiting asked for", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Waiter w;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      UniqueFd a(sv[0]), b(sv[1]);
      std::thread sender;
      if (c.sendAfterMs == 0) {
        ASSERT_EQ(::write(b.get(), "x", 1), 1);
      }
      if (c.sendAfterMs > 0) {
        sender = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.sendAfterMs));
          (void)!::write(b.get(), "x", 1);
        });
      }
      // poll ignores an entry with descriptor -1 and reports no events for it; Relay blanks out a
      // socket nobody waits on in the same way.
      pollfd p[2] = {{a.get(), POLLIN, 0}, {-1, POLLIN, 0}};
      auto t0 = std::chrono::steady_clock::now();
      // The last argument is where Relay says whether it has just written. Odd rounds set it, so
      // one waiter sees both values.
      int n = w.Wait(p, c.timeoutMs, round % 2 == 1);
      auto took = std::chrono::steady_clock::now() - t0;
      // Joined before the checks, since the thread writes to `b`, and destroying a joinable thread
      // would end the process.
      if (sender.joinable()) sender.join();
      EXPECT_EQ(n, c.want);
      EXPECT_EQ(p[0].revents, c.want == 1 ? POLLIN : 0);
      EXPECT_EQ(p[1].revents, 0);
      EXPECT_GE(took, std::chrono::milliseconds(c.minMs));
    }
  }
}

}  // namespace
}  // namespace cloistra::net
