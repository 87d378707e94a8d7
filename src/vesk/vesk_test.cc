/*
 * Runs the launcher's handle end to end against a scripted control-port daemon and a sleeping
 * child that plays the daemon's process. The base fixture holds the configuration, the scripted
 * answers and the child's pid; a test adjusts the script, starts the daemon, makes the handle and
 * bootstraps it. The derived fixture does this in its set-up, adds a fake SOCKS upstream and then
 * talks to the surrogates as a browser would. The daemon's answers run beside the test's own
 * thread, so progress, phase and circuit tags are shared under one mutex. Tear-down shuts the
 * handle down while the fake daemon can still answer HALT, then checks that no socket file and no
 * process is left.
 */
#include "vesk/vesk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include "core/fsutil.h"
#include "core/log.h"
#include "vesk/fakedaemon.h"
#include "socks5/dialer.h"
#include "socks5/socks5.h"
#include "net/listener.h"
#include "net/relay.h"
#include "net/socket.h"
#include "surrogates/ctrl_filter.h"
#include "surrogates/socks_proxy.h"
#include "config/temphome_testing.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces: inside one
// it would name a different variable, which nothing defines.
extern char** environ;

namespace cloistra::vesk {
namespace {

using config::TempHome;

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Encodes the characters of the text, not the value they may spell: "00" becomes "3030". The loop
// variable is unsigned because a byte such as 0xff, taken as a signed char, would format as a
// negative number instead of "ff".
std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// A stand-in daemon process: sleeps until killed.
std::shared_ptr<process::Process> spawnSleeper(pid_t* pid) {
  // The sleep is bounded so that a child which escapes the test's clean-up still ends after two
  // minutes. The pid goes back to the caller as well as into the Process, because the tests signal
  // and probe the child themselves.
  const char* argv[] = {"/bin/sleep", "120", nullptr};
  if (posix_spawn(pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  return std::make_shared<process::Process>(*pid);
}

// Waits at most 20 seconds, so that a fault shows as a failure, not a hang.
std::string readSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A poll that times out (0) or fails (-1) takes the same branch: the test is marked failed and
  // the empty string makes readUntil stop.
  if (::poll(&p, 1, 20000) != 1) {
    ADD_FAILURE() << "no data within 20 seconds";
    return {};
  }
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // End of stream and a read error both come back as an empty string, so callers can't tell them
  // apart; readUntil treats either as the end.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads until `want` has arrived or the peer closed.
std::string readUntil(int fd, std::string_view want) {
  // The result may run past `want`, since a read takes whatever has arrived; callers that compare
  // it exactly rely on nothing else having been sent yet. With a word the peer doesn't send, such
  // as "never", this reads to the end of the stream. The 20 seconds apply to each read, not to the
  // whole.
  std::string got;
  while (got.find(want) == std::string::npos) {
    std::string more = readSome(fd);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

// The process log, collected for as long as it lives.
class LogCapture {
 public:
  LogCapture() {
    int p[2];
    // Non-blocking at both ends: a log line written into a full pipe can't stall the code under
    // test, and a read that finds nothing returns at once.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    rd_.reset(p[0]);
    wr_.reset(p[1]);
    log::SetOutputs({wr_.get()});
  }
  // Runs before the members are destroyed, so the log is pointed back at stderr while the pipe's
  // write end is still open.
  ~LogCapture() { log::SetOutputs({STDERR_FILENO}); }

  // Whether a line holding `text` is logged within 5 seconds.
  bool WaitFor(std::string_view text) {
    // One deadline covers the whole wait, and the remaining time is worked out anew for each poll.
    // What was read stays in got_, so a second call finds a line that arrived during the first, in
    // whichever order the two were logged.
    auto until = Clock::now() + 5s;
    while (got_.find(text) == std::string::npos) {
      pollfd p{rd_.get(), POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char buf[4096];
      ssize_t n = ::read(rd_.get(), buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& Text() const { return got_; }

 private:
  UniqueFd rd_, wr_;
  std::string got_;
};

// Base of the bootstrap and shutdown cases. startDaemon comes before DoBootstrap so that marker
// and socket exist, and makeSandboxed sets the shortened timing before the bootstrap reads it.
// Members that the daemon's handler uses are declared above `daemon`, so they outlive it.
class VeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.Load();
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(MkdirAll(cfg->VeskDataDir, 0700));
    ASSERT_TRUE(MkdirAll(cfg->RuntimeDir, 0700));
    cfg->Vesk.CtrlPassword = "00112233445566778899aabbccddeeff";
    // Called while a bootstrap runs, which may be on another thread than the one polling
    // Progress(), hence the lock on both sides.
    task.UpdateProgress = [this](const std::string& t) {
      std::lock_guard l(mu);
      progress.push_back(t);
    };
  }
  void TearDown() override {
    if (vesk) {
      // However a case ended, Shutdown leaves no socket and no process.
      vesk->Shutdown();
      for (const auto& f : {cfg->RuntimeDir + "/socks", cfg->RuntimeDir + "/control", cfg->VeskDataDir + "/socks",
                            cfg->VeskDataDir + "/control"}) {
        EXPECT_FALSE(FileExists(f)) << f << " left behind";
      }
      EXPECT_FALSE(childAlive()) << "daemon process left behind";
    }
    // Stops the fake daemon before the fixture's members go, since its handler reads them.
    daemon.reset();
    // The check for a positive pid matters: childPid starts at -1, and kill(-1, ...) would signal
    // every process this user may signal.
    if (childPid > 0) ::kill(childPid, SIGKILL);
  }

  // The daemon's default behaviour; `bootstrap` lists the status texts sent
  // as events once the network is enabled.
  std::string answer(const std::string& line, FakeDaemon::Conn& c) {
    // Maps a command line to its reply. An empty result sends nothing, which is how a test leaves
    // a command unanswered. The built-in answers come first and onOther sees just the rest, so a
    // test that must change a built-in answer wraps this method in a FakeDaemon of its own.
    if (line == "PROTOCOLINFO")
      return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=HASHEDPASSWORD\r\n250-VERSION Vesk=\"0.4.9-test\"\r\n250 OK\r\n";
    if (line.starts_with("AUTHENTICATE "))
      return line == "AUTHENTICATE " + hexOf(cfg->Vesk.CtrlPassword) ? "250 OK\r\n"
                                                                     : "515 Authentication failed\r\n";
    if (line == "TAKEOWNERSHIP" || line.starts_with("SETEVENTS") || line == "SIGNAL NEWNYM") return "250 OK\r\n";
    // Sends the reply itself so that "250 OK" goes out ahead of the events, and then returns an
    // empty string so that no second reply follows.
    if (line == "RESETCONF DisableNetwork") {
      c.Send("250 OK\r\n");
      for (const auto& b : bootstrap) c.Send("650 STATUS_CLIENT " + b + "\r\n");
      return "";
    }
    if (line == "GETINFO status/bootstrap-phase") {
      std::lock_guard l(mu);
      return "250-status/bootstrap-phase=" + phase + "\r\n250 OK\r\n";
    }
    // A sandboxed handle got its SOCKS address from NewSandboxedVesk and has no need to ask. If it
    // did ask, this path, where nothing listens, would turn up in SocksPort() and the first test
    // would fail.
    if (line == "GETINFO net/listeners/socks") return "250-net/listeners/socks=\"unix:/nowhere/socks\"\r\n250 OK\r\n";
    if (line == "SIGNAL HALT") {
      // The child dies before the delay and the reply. With haltReplyDelay set, the process is
      // therefore gone for a while with the control connection still open.
      if (honourHalt && childPid > 0) ::kill(childPid, SIGKILL);
      std::this_thread::sleep_for(haltReplyDelay);
      return haltReply;
    }
    if (onOther) return onOther(line, c);
    return "510 Unrecognized command \"" + line + "\"\r\n";
  }

  // Listens first and writes the marker second, so a marker that exists implies a socket that can
  // be dialled. The marker's text has no effect on where the launcher connects: it is logged, and
  // the path comes from the configuration.
  void startDaemon(bool writeMarker = true) {
    daemon = std::make_unique<FakeDaemon>(cfg->VeskDataDir + "/control",
                                          [this](const std::string& l, FakeDaemon::Conn& c) { return answer(l, c); });
    if (writeMarker) {
      ASSERT_TRUE(WriteFileAtomic(cfg->VeskDataDir + "/control_port", "unix:control", 0600));
    }
  }

  // The tick scales the bootstrap's limits. At 5 ms the marker is looked for ten times with nine
  // waits between, 45 ms in all, the dial may take 10 ticks or 50 ms, and 300 idle ticks last 1.5
  // seconds.
  void makeSandboxed(std::chrono::milliseconds tick = 5ms, std::chrono::milliseconds grace = 5000ms) {
    vesk = Vesk::NewSandboxedVesk(*cfg, spawnSleeper(&childPid));
    vesk->setTimingForTest(tick, grace);
  }

  // Signal 0 only probes. It succeeds for a child that has exited but has not been waited for, so
  // a false result shows that the process was also reaped. The pid check keeps the initial -1 from
  // addressing every process.
  bool childAlive() { return childPid > 0 && ::kill(childPid, 0) == 0; }

  std::vector<std::string> Progress() {
    std::lock_guard l(mu);
    return progress;
  }

  TempHome home;
  std::unique_ptr<config::Config> cfg;
  async::Async task;
  std::mutex mu;
  std::vector<std::string> progress;
  std::vector<std::string> bootstrap = {
      "NOTICE BOOTSTRAP PROGRESS=10 TAG=conn_dir SUMMARY=\"Connecting to a relay\"",
      "WARN BOOTSTRAP PROGRESS=50 TAG=x SUMMARY=\"ignored\"",
      "NOTICE BOOTSTRAP PROGRESS=100 TAG=done",  // no summary: not finished
      "NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"",
  };
  std::string phase = "NOTICE BOOTSTRAP PROGRESS=0 TAG=starting SUMMARY=\"Starting\"";
  bool honourHalt = true;
  std::string haltReply = "250 OK\r\n";  // empty: HALT is never answered
  std::chrono::milliseconds haltReplyDelay{0};
  std::function<std::string(const std::string&, FakeDaemon::Conn&)> onOther;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<Vesk> vesk;
  pid_t childPid = -1;
};

TEST_F(VeskTest, BootstrapLaunchesSurrogatesAndShutdownLeavesNothing) {
  startDaemon();
  makeSandboxed();
  // Nothing connects to it in this test; it is there to show that Shutdown removes the daemon's
  // socket path from the data directory.
  ASSERT_TRUE(WriteFileAtomic(cfg->VeskDataDir + "/socks", "", 0600));  // stands in for the daemon's socket
  auto s = vesk->DoBootstrap(*cfg, task);
  ASSERT_TRUE(s) << s.error().What();
  // Four status events yield two lines: the WARN one and the one at 100 percent without a summary
  // show nothing, and the latter doesn't end the bootstrap either.
  EXPECT_THAT(Progress(), ElementsAre("Connecting to the Vesk Control Port.", "Connecting to the Vesk network.",
                                      "Bootstrap: Connecting to a relay", "Bootstrap: Done"));
  auto cmds = daemon->Commands();
  ASSERT_GE(cmds.size(), 7u);
  // The order is the point: ownership is taken before the network is enabled, and events are
  // subscribed to before the command that sets them off. The second PROTOCOLINFO belongs to the
  // control surrogate, launched after the status events were switched off.
  EXPECT_THAT(std::vector(cmds.begin(), cmds.begin() + 7),
              ElementsAre("PROTOCOLINFO", "AUTHENTICATE " + hexOf(cfg->Vesk.CtrlPassword), "TAKEOWNERSHIP",
                          "SETEVENTS STATUS_CLIENT", "RESETCONF DisableNetwork", "SETEVENTS", "PROTOCOLINFO"));

  EXPECT_EQ(vesk->SocksSurrogatePath(), cfg->RuntimeDir + "/socks");
  EXPECT_EQ(vesk->CtrlSurrogatePath(), cfg->RuntimeDir + "/control");
  EXPECT_TRUE(FileExists(vesk->SocksSurrogatePath()));
  EXPECT_TRUE(FileExists(vesk->CtrlSurrogatePath()));
  auto port = vesk->SocksPort();
  ASSERT_TRUE(port);
  EXPECT_EQ(port->first, "unix");
  EXPECT_EQ(port->second, cfg->VeskDataDir + "/socks");
  // A second bootstrap does nothing.
  std::size_t before = daemon->Commands().size();
  EXPECT_TRUE(vesk->DoBootstrap(*cfg, task));
  EXPECT_EQ(daemon->Commands().size(), before);

  auto t0 = Clock::now();
  vesk->Shutdown();
  // Well below the default grace of 5 seconds, so the process must have gone through HALT and not
  // through the kill that follows a timeout.
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_THAT(daemon->Commands(), Contains("SIGNAL HALT"));
  EXPECT_FALSE(childAlive());
  for (const char* f : {"/socks", "/control"}) {
    EXPECT_FALSE(FileExists(cfg->RuntimeDir + f)) << f;
    EXPECT_FALSE(FileExists(cfg->VeskDataDir + f)) << f;
  }
  // The address was known before, but SocksPort checks for a connection first, so after Shutdown
  // it fails instead of handing out a path that no longer exists.
  auto after = vesk->SocksPort();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrVeskNotRunning));
  EXPECT_TRUE(vesk->newnym().error().Is(ErrVeskNotRunning));
  vesk->Shutdown();  // nothing left to do
}

TEST_F(VeskTest, MarkerNeverWritten) {
  startDaemon(false);
  makeSandboxed(2ms);
  auto s = vesk->DoBootstrap(*cfg, task);
  ASSERT_FALSE(s);
  // Ten looks with nine waits of 2 ms: the error comes after about 18 ms.
  EXPECT_EQ(s.error().What(), "vesk: timeout waiting for the control port");
  EXPECT_TRUE(daemon->Commands().empty());
  vesk->Shutdown();  // no connection: killed at once, no HALT
  EXPECT_FALSE(childAlive());
}

// The daemon writes the marker into its data directory, which its container
// may fill as it likes: what the launcher reads there must not take it
// down, however large the file claims to be.
TEST_F(VeskTest, OversizedMarkerIsAnErrorNotACrash) {
  startDaemon(false);
  makeSandboxed(2ms);
  const std::string marker = cfg->VeskDataDir + "/control_port";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sparse: 64 GiB of nothing, more than the machine could hold in memory.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 36), 0);
  ::close(fd);
  // Any error other than a missing file ends the wait for the marker at once, so the outcome is
  // the read error and not the time-out that a retry loop would give.
  auto s = vesk->DoBootstrap(*cfg, task);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), marker + ": larger than 4096 bytes");
  EXPECT_TRUE(daemon->Commands().empty()) << "nothing is dialled after a bad marker";
}

TEST_F(VeskTest, MarkerWrittenLateIsFound) {
  startDaemon(false);
  makeSandboxed(20ms);
  // With a 20 ms tick the launcher keeps looking for about 180 ms, so a marker written at 60 ms
  // falls inside the wait. Its content, "x", shows that the text is not interpreted.
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(60ms);
    return WriteFileAtomic(cfg->VeskDataDir + "/control_port", "x", 0600).has_value();
  });
  EXPECT_TRUE(vesk->DoBootstrap(*cfg, task));
  EXPECT_TRUE(late.get());
}

TEST_F(VeskTest, StalledBootstrapTimesOutAfterIdleTicks) {
  // The progress comes only from the polls: an event could arrive before
  // the first poll or after it, and the count would depend on the load.
  bootstrap.clear();
  phase = "NOTICE BOOTSTRAP PROGRESS=80 TAG=x SUMMARY=\"Stuck\"";
  startDaemon();
  makeSandboxed(1ms);
  auto s = vesk->DoBootstrap(*cfg, task);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "vesk: timeout connecting to the vesk network");
  // The poll that saw the rise to 80, then 300 ticks (30 polls) without one.
  auto cmds = daemon->Commands();
  // The first poll, at tick 10, lifts the highest percentage from 0 to 80 and sets the idle count
  // back to 0. The next ones come at idle counts 10, 20 and so on up to 300; the loop tests its
  // limit after the tick's poll, so the one at 300 still goes out: 1 + 30 = 31. Repeating 80 is no
  // rise and resets nothing.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "GETINFO status/bootstrap-phase"), 31);
}

TEST_F(VeskTest, RisingPollKeepsTheBootstrapAlive) {
  // Progress reaches the launcher only through the polls, one step per poll;
  // 35 polls are 350 ticks in all, more than 300 without a rise.
  bootstrap.clear();
  int polls = 0;
  ASSERT_TRUE(WriteFileAtomic(cfg->VeskDataDir + "/control_port", "unix:control", 0600));
  daemon = std::make_unique<FakeDaemon>(cfg->VeskDataDir + "/control", [&](const std::string& l, FakeDaemon::Conn& c) {
    // Takes over the poll alone and leaves the other commands to the fixture. Polls 1 to 34 report
    // 1 to 34 percent and the 35th reports 100, so each poll resets the idle count and the next
    // follows ten ticks later.
    if (l != "GETINFO status/bootstrap-phase") return answer(l, c);
    int pct = ++polls < 35 ? polls : 100;
    return fmt::format("250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS={} TAG=x SUMMARY=\"p{}\"\r\n250 OK\r\n",
                       pct, pct);
  });
  makeSandboxed(1ms);
  auto s = vesk->DoBootstrap(*cfg, task);
  EXPECT_TRUE(s) << s.error().What();
  EXPECT_EQ(polls, 35);
  EXPECT_EQ(Progress().back(), "Bootstrap: p100");
}

TEST_F(VeskTest, DaemonCrashDuringBootstrap) {
  bootstrap.clear();
  startDaemon();
  makeSandboxed(5ms);
  ::kill(childPid, SIGKILL);
  // The child is dead but the fake daemon still holds the connection open and answers, so the
  // crash can be noticed only by the tick's look at the process.
  auto s = vesk->DoBootstrap(*cfg, task);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "vesk process appears to have crashed.");
}

// A daemon that dies in the middle of its bootstrap takes its control
// connection down at once, long before the next tick looks at the process:
// that is still a crash, never a cancel (which would show the user nothing).
TEST_F(VeskTest, DaemonDyingMidBootstrapIsACrashEvenWhenTheConnectionEndsFirst) {
  bootstrap.clear();
  startDaemon();
  // The tick is much longer than the 50 ms before the kill, so the closed connection reaches the
  // bootstrap first. That takes the path which gives the process a short grace to be seen gone
  // before calling the end a hangup.
  makeSandboxed(300ms);
  auto crash = std::async(std::launch::async, [&] {
    while (Progress().size() < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // inside the wait for bootstrap events
    ::kill(childPid, SIGKILL);
    daemon->Hangup();
  });
  auto s = vesk->DoBootstrap(*cfg, task);
  crash.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "vesk process appears to have crashed.");
}

TEST_F(VeskTest, HangupDuringTheBootstrapIsTheDaemonsFailureCancelOrShutdownACancel) {
  // A Shutdown whose HALT the daemon obeys at once but answers late: the
  // bootstrap sees the process gone before the connection closes, and must
  // still not report the user's quit as a crash.
  enum Stop { kHangup, kCancel, kShutdown, kShutdownSlowHaltReply };
  for (Stop how : {kHangup, kCancel, kShutdown, kShutdownSlowHaltReply}) {
    SCOPED_TRACE(how == kHangup ? "hangup" : how == kCancel ? "cancel" : how == kShutdown ? "shutdown from another thread"
                                                                                          : "shutdown, slow HALT reply");
    bootstrap.clear();
    // The stopping thread below waits for two progress lines; those left from the previous round
    // would let it strike before the bootstrap had connected.
    progress.clear();
    haltReplyDelay = how == kShutdownSlowHaltReply ? 100ms : 0ms;
    startDaemon();
    // The grace of 200 ms is longer than the slow reply's 100 ms, so HALT is still answered in
    // time in that round.
    makeSandboxed(5ms, 200ms);
    async::Async t;  // a task record serves one task only
    t.UpdateProgress = task.UpdateProgress;
    auto stop = std::async(std::launch::async, [&] {
      while (Progress().size() < 2) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      if (how == kHangup) daemon->Hangup();
      if (how == kCancel) t.RequestCancel();
      if (how == kShutdown || how == kShutdownSlowHaltReply) vesk->Shutdown();
    });
    auto s = vesk->DoBootstrap(*cfg, t);
    stop.get();
    ASSERT_FALSE(s);
    if (how == kHangup) {
      // Nobody cancelled anything: the daemon went away.
      EXPECT_FALSE(s.error().Is(async::ErrCanceled));
      // The child is alive here, so the bootstrap first waits 500 ms for it to end and then
      // reports the connection, not a crash.
      EXPECT_EQ(s.error().What(), "vesk: control connection closed during bootstrap");
    } else {
      // A cancel is seen directly by the event loop. After a Shutdown the loop may report a crash
      // or a closed connection; DoBootstrap then takes the link's lock, finds the handle shut down
      // and turns that error into the cancel.
      EXPECT_TRUE(s.error().Is(async::ErrCanceled)) << s.error().What();
    }
    vesk->Shutdown();
    EXPECT_FALSE(childAlive());
    EXPECT_FALSE(FileExists(cfg->RuntimeDir + "/socks"));
    vesk.reset();
    daemon.reset();
  }
}

// The progress dialog waits for the task once the user has cancelled, so a
// daemon that leaves any command of the bootstrap unanswered must not make
// that wait last: a cancel ends the bootstrap at once, whatever it waits for.
TEST_F(VeskTest, CancelEndsABootstrapWaitingForAnUnansweredCommand) {
  struct Case {
    const char* name;
    std::string command;
    int occurrence;  // the command's n-th arrival goes unanswered
    bool events;     // whether the bootstrap's events are sent
  };
  // Follows the bootstrap's commands in order. The poll needs the events withheld, because the
  // event at 100 percent would finish the bootstrap before the first poll at tick 10. PROTOCOLINFO
  // appears twice: its first arrival comes from the handle's own authentication, its second from
  // the launch of the control surrogate.
  const Case cases[] = {
      {"PROTOCOLINFO", "PROTOCOLINFO", 1, true},
      {"AUTHENTICATE", "AUTHENTICATE " + hexOf(cfg->Vesk.CtrlPassword), 1, true},
      {"TAKEOWNERSHIP", "TAKEOWNERSHIP", 1, true},
      {"SETEVENTS STATUS_CLIENT", "SETEVENTS STATUS_CLIENT", 1, true},
      {"RESETCONF", "RESETCONF DisableNetwork", 1, true},
      {"the progress poll", "GETINFO status/bootstrap-phase", 1, false},
      {"SETEVENTS after the bootstrap", "SETEVENTS", 1, true},
      {"the surrogate's PROTOCOLINFO", "PROTOCOLINFO", 2, true},
  };
  const auto defaultBootstrap = bootstrap;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    bootstrap = k.events ? defaultBootstrap : std::vector<std::string>{};
    int seen = 0;
    std::atomic<bool> stuck{false};
    ASSERT_TRUE(WriteFileAtomic(cfg->VeskDataDir + "/control_port", "unix:control", 0600));
    daemon = std::make_unique<FakeDaemon>(cfg->VeskDataDir + "/control", [&](const std::string& l, FakeDaemon::Conn& c) {
      // The comparison is exact, so "SETEVENTS" doesn't count "SETEVENTS STATUS_CLIENT". The count
      // moves on a match only, and just the chosen arrival goes unanswered.
      if (l == k.command && ++seen == k.occurrence) {
        stuck = true;
        return std::string();
      }
      return answer(l, c);
    });
    makeSandboxed(5ms, 200ms);
    async::Async t;  // a task record serves one task only
    auto boot = std::async(std::launch::async, [&] { return vesk->DoBootstrap(*cfg, t); });
    for (int i = 0; i < 5000 && !stuck; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(stuck) << "the bootstrap never sent the command";
    // Gives the bootstrap time to be waiting for the missing reply when the cancel comes.
    std::this_thread::sleep_for(20ms);
    t.RequestCancel();
    // The handle closes the connection 1 second after a cancel, so 5 seconds leave room for a
    // loaded machine. The hangup on failure frees the bootstrap, so that get() below returns and
    // the test ends.
    if (boot.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the bootstrap still waits for the daemon 5 seconds after the cancel";
      daemon->Hangup();
    }
    auto s = boot.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(async::ErrCanceled)) << s.error().What();
    vesk->Shutdown();
    EXPECT_FALSE(childAlive());
    EXPECT_FALSE(FileExists(cfg->RuntimeDir + "/control"));
    vesk.reset();
    daemon.reset();
  }
}

// The daemon's container makes the control socket: one that is never
// accepted from (its queue full) must not hold the bootstrap up for ever.
TEST_F(VeskTest, ControlSocketThatNeverAcceptsFailsTheBootstrap) {
  ASSERT_TRUE(WriteFileAtomic(cfg->VeskDataDir + "/control_port", "unix:control", 0600));
  const std::string path = cfg->VeskDataDir + "/control";
  UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // With a backlog this small, a few connections fill the queue, after which a further connect has
  // to wait for an accept that doesn't come.
  ASSERT_EQ(::listen(l.get(), 0), 0);
  // Fills the queue of a listener that accepts nothing.
  std::vector<UniqueFd> queued;
  // The sockets are non-blocking, so the connect that finds the queue full fails at once and ends
  // the loop. Those that got in are kept open in `queued` to hold their places.
  for (int i = 0; i < 4; ++i) {
    UniqueFd q(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(q.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    queued.push_back(std::move(q));
  }
  ASSERT_FALSE(queued.empty());
  // The dial's deadline is ten ticks, here 50 ms, so the bootstrap should give up long before the
  // 5 seconds below.
  makeSandboxed(5ms, 200ms);
  async::Async t;
  auto boot = std::async(std::launch::async, [&] { return vesk->DoBootstrap(*cfg, t); });
  if (boot.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the bootstrap still dials after 5 seconds";
    l.reset();  // wakes the dial, which then finds nobody listening
  }
  auto s = boot.get();
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Is(async::ErrCanceled)) << "the daemon's failure, not a cancel";
  ::unlink(path.c_str());
}

TEST_F(VeskTest, DaemonThatDoesNotHaltIsKilledAfterTheGracePeriod) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"HALT acknowledged but ignored", "250 OK\r\n"},
      {"HALT never answered", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon receives HALT but leaves the child running, so the process can end only by the
    // handle's kill.
    honourHalt = false;
    haltReply = c.reply;
    startDaemon();
    makeSandboxed(5ms, 300ms);
    ASSERT_TRUE(vesk->DoBootstrap(*cfg, task));
    auto t0 = Clock::now();
    auto shut = std::async(std::launch::async, [&] { vesk->Shutdown(); });
    if (shut.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Shutdown still waiting for the daemon after 10 seconds";
      daemon->Hangup();
    }
    shut.get();
    auto took = Clock::now() - t0;
    // The reply and the exit share one grace period. Without a reply, the 300 ms are spent on the
    // request and the kill follows at once; with one, what is left of them is spent waiting for
    // the process.
    EXPECT_GE(took, 300ms);
    EXPECT_THAT(daemon->Commands(), Contains("SIGNAL HALT"));
    EXPECT_FALSE(childAlive());
    vesk.reset();
    daemon.reset();
  }
}

TEST_F(VeskTest, ShutdownIsNotHeldUpByAnExchangeTheDaemonNeverAnswers) {
  // The browser's request reached a daemon that then stopped answering; it
  // holds the handle's lock, which Shutdown needs.
  cfg->Sandbox.EnableCircuitDisplay = true;
  onOther = [](const std::string& l, FakeDaemon::Conn&) -> std::string {
    return l == "GETINFO ns/id/STUCK" ? "" : "510 Unrecognized command\r\n";
  };
  startDaemon();
  makeSandboxed(5ms, 300ms);
  ASSERT_TRUE(vesk->DoBootstrap(*cfg, task));
  auto b = net::Dial("unix", vesk->CtrlSurrogatePath());
  ASSERT_TRUE(b);
  ASSERT_TRUE(net::WriteAll(b->get(), "AUTHENTICATE\r\nGETINFO ns/id/STUCK\r\n"));
  // Shutdown must start while the exchange holds the lock, and the command's arrival at the daemon
  // is the sign of that. The wait ends after about 2 seconds, and the assertion below then reports
  // the missing command.
  for (int i = 0; i < 2000 && !std::ranges::count(daemon->Commands(), "GETINFO ns/id/STUCK"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_THAT(daemon->Commands(), Contains("GETINFO ns/id/STUCK"));
  // Shutdown's watchdog closes the connection after the 300 ms grace, which ends the exchange and
  // frees the lock. HALT can't be delivered any more, so the child is killed after a second grace
  // of the same length.
  auto shut = std::async(std::launch::async, [&] { vesk->Shutdown(); });
  if (shut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Shutdown still waiting for the handle's lock after 10 seconds";
    daemon->Hangup();
  }
  shut.get();
  EXPECT_FALSE(childAlive());
}

TEST_F(VeskTest, EventFloodNeverHoldsBackTheHaltReply) {
  // The bootstrap was cancelled; then the daemon floods events that nobody
  // takes. HALT's reply must still get through at once.
  bootstrap.clear();
  startDaemon();
  // The grace of 20 seconds is far above the 5 seconds allowed below: a HALT reply stuck behind
  // the events would make Shutdown wait out the grace and fail the check.
  makeSandboxed(5ms, 20s);
  // Cancelled before it starts, the bootstrap still connects and stops in its event loop. The
  // connection stays open for HALT, and the events are unwanted from then on, so the forwarder
  // drops them instead of filling its queue of 16.
  task.RequestCancel();
  ASSERT_FALSE(vesk->DoBootstrap(*cfg, task));
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += fmt::format("650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS={} TAG=x\r\n", i % 99);
  auto flooding = std::async(std::launch::async, [&] { daemon->Broadcast(flood); });
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  vesk->Shutdown();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_THAT(daemon->Commands(), Contains("SIGNAL HALT"));
  EXPECT_FALSE(childAlive());
  flooding.get();
}

TEST_F(VeskTest, SystemDaemonAttachAndShutdown) {
  cfg->SystemVeskControlNet = "unix";
  cfg->SystemVeskControlAddr = home.root + "/system-control";
  // Declared before the handle, so it still listens when the handle goes. No marker is written,
  // since a system daemon's address comes from the configuration.
  FakeDaemon sys(cfg->SystemVeskControlAddr, [](const std::string& l, FakeDaemon::Conn&) -> std::string {
    if (l == "PROTOCOLINFO") return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Vesk=\"sys\"\r\n250 OK\r\n";
    if (l == "GETINFO net/listeners/socks")
      return "250-net/listeners/socks=\"unix:/run/vesk/socks\" \"127.0.0.1:9050\"\r\n250 OK\r\n";
    return "250 OK\r\n";
  });
  auto v = Vesk::NewSystemVesk(*cfg);
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_TRUE((*v)->IsSystem());
  // A system handle starts out as bootstrapped, so this returns at once without a command.
  EXPECT_TRUE((*v)->DoBootstrap(*cfg, task));
  auto port = (*v)->SocksPort();
  ASSERT_TRUE(port);
  // The daemon lists two listeners, and the first one, the Unix socket, is taken.
  EXPECT_EQ(port->first, "unix");
  EXPECT_EQ(port->second, "/run/vesk/socks");
  EXPECT_TRUE(FileExists((*v)->SocksSurrogatePath()));
  EXPECT_FALSE(FileExists(cfg->RuntimeDir + "/../127.0.0.1:9150"));
  (*v)->Shutdown();
  // The launcher didn't start this daemon, so Shutdown closes its own connection and leaves the
  // daemon running.
  EXPECT_THAT(sys.Commands(), Not(Contains("SIGNAL HALT")));
  EXPECT_FALSE(FileExists(cfg->RuntimeDir + "/socks"));
  EXPECT_FALSE(FileExists(cfg->RuntimeDir + "/control"));
}

// A stand-in for the daemon's SOCKS listener: records the credentials of
// each request and then echoes what the client sends.
class FakeSocksUpstream {
 public:
  explicit FakeSocksUpstream(const std::string& path)
      : server_(std::move(*net::Listener::Unix(path)), [this](int fd) { serve(fd); }) {}
  std::vector<socks5::AuthInfo> Auth() {
    std::lock_guard l(mu_);
    return auth_;
  }

 private:
  void serve(int fd) {
    auto req = socks5::Handshake(fd);
    if (!req) return;
    {
      std::lock_guard l(mu_);
      // Recorded before the reply goes out: once a client has its reply code, the last entry of
      // Auth() already covers its request. A client without credentials is recorded with empty
      // ones.
      auth_.push_back(req->Auth.value_or(socks5::AuthInfo{}));
    }
    if (!socks5::Reply(*req, socks5::kSucceeded)) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)net::WriteAll(fd, std::string_view(buf, n));
  }

  std::mutex mu_;
  std::vector<socks5::AuthInfo> auth_;
  TestServer server_;  // last: its threads use the members above
};

// A browser's SOCKS5 CONNECT to example.com:443 through `path`: the reply
// code, or -1 when the connection ended before a reply.
int socksConnect(const std::string& path, const std::string& user, const std::string& pass, UniqueFd* out,
                 std::uint8_t cmd = 0x01) {
  auto c = net::Dial("unix", path);
  if (!c) return -1;
  // Offers a single method, 0x00 for no authentication or 0x02 for user name and password. The
  // length is given because the first form holds a NUL byte, at which a plain C string would end.
  std::string msg = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02", 3);
  if (!net::WriteAll(c->get(), msg)) return -1;
  char b[10];
  if (::recv(c->get(), b, 2, MSG_WAITALL) != 2) return -1;
  if (!user.empty()) {
    // Each length takes one byte, so neither field can exceed 255 bytes. User "u" with password
    // "p" is sent as 01 01 'u' 01 'p'.
    std::string auth = "\x01" + std::string(1, static_cast<char>(user.size())) + user +
                       std::string(1, static_cast<char>(pass.size())) + pass;
    if (!net::WriteAll(c->get(), auth) || ::recv(c->get(), b, 2, MSG_WAITALL) != 2 || b[1] != 0) return -1;
  }
  // The host length 0x0b is 11, and 0x01bb is port 443. The host is a string of its own because a
  // hex escape takes in any hex digits after it: "\x0bexample" would swallow the "e".
  std::string req = std::string("\x05", 1) + static_cast<char>(cmd) + std::string("\x00\x03\x0b", 3) + "example.com" +
                    std::string("\x01\xbb", 2);
  // Ten bytes are a reply with an IPv4 address: 4 of header, 4 of address and 2 of port. The
  // connection is handed out whatever the reply code says, so the caller must check the code.
  if (!net::WriteAll(c->get(), req) || ::recv(c->get(), b, 10, MSG_WAITALL) != 10) return -1;
  if (out) *out = std::move(*c);
  return static_cast<unsigned char>(b[1]);
}

// Starts each case with a bootstrapped handle. The upstream listens on the daemon's SOCKS path, so
// what the SOCKS surrogate passes on can be inspected there, while the control surrogate's
// commands end at the fake daemon.
class SurrogateTest : public VeskTest {
 protected:
  void SetUp() override {
    VeskTest::SetUp();
    // Set before the bootstrap, because the surrogates get the configuration when it launches
    // them.
    cfg->Sandbox.EnableCircuitDisplay = true;
    upstream = std::make_unique<FakeSocksUpstream>(cfg->VeskDataDir + "/socks");
    onOther = [this](const std::string& l, FakeDaemon::Conn& c) { return other(l, c); };
    startDaemon();
    makeSandboxed(5ms, 2000ms);
    auto s = vesk->DoBootstrap(*cfg, task);
    ASSERT_TRUE(s) << s.error().What();
  }

  std::string other(const std::string& l, FakeDaemon::Conn& c) {
    if (l == "GETINFO ns/id/AB") return "250-ns/id/AB=\r\n250 OK\r\n";
    if (l == "GETCONF bridge") return "250-Bridge a\r\n250 Bridge b\r\n";
    if (l == "GETINFO circuit-status") {
      std::string tag, later;
      {
        std::lock_guard lk(mu);
        tag = browserTag;
        later = laterTag;
      }
      // Puts thousands of events ahead of the reply on the same connection, so the test shows that
      // the reply still gets through while events pile up before it.
      if (floodBeforeStatus) {
        std::string flood;
        for (int i = 0; i < 5000; ++i) flood += fmt::format("650 STREAM {} NEW 0 x:1\r\n", i);
        c.Send(flood);
      }
      // Circuit 7 carries the browser's tag once currentTag has run. Circuit 8 has credentials of
      // the launcher's own form and must not be shown to the browser. Circuit 9 appears only when
      // laterTag is set.
      return "250+circuit-status=\r\n"
             "7 BUILT $A~a,$B~b PURPOSE=GENERAL SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"p" + tag + "\"\r\n"
             "8 BUILT $C~c PURPOSE=GENERAL SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"isolation:1\"\r\n" +
             (later.empty() ? "" : "9 BUILT $D~d PURPOSE=GENERAL SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"q" + later + "\"\r\n") +
             ".\r\n250 OK\r\n";
    }
    return "510 Unrecognized command\r\n";
  }

  // The tag suffix the surrogate appends now, learnt from a real connection.
  std::string currentTag() {
    // Also moves circuit 7 to the tag just learnt. A test that needs circuit 7 to stay on an older
    // tag calls learnTag instead.
    std::string tag = learnTag();
    std::lock_guard lk(mu);
    browserTag = tag;
    return tag;
  }
  std::string learnTag() {
    UniqueFd c;
    EXPECT_EQ(socksConnect(vesk->SocksSurrogatePath(), "u", "p", &c), 0);
    auto a = upstream->Auth();
    EXPECT_FALSE(a.empty());
    // The password sent was the single letter "p", so what follows the first character is the tag.
    return a.empty() ? "" : a.back().Passwd.substr(1);
  }

  UniqueFd browser() {
    auto c = net::Dial("unix", vesk->CtrlSurrogatePath());
    EXPECT_TRUE(c);
    EXPECT_TRUE(net::WriteAll(c->get(), "AUTHENTICATE\r\n"));
    // Takes the reply off the stream, so that later exact comparisons begin with the test's own
    // commands.
    EXPECT_EQ(readUntil(c->get(), "\r\n"), "250 OK\r\n");
    return std::move(*c);
  }

  std::unique_ptr<FakeSocksUpstream> upstream;
  std::string browserTag;  // circuit 7 carries it
  std::string laterTag;    // circuit 9 carries it, when set
  bool floodBeforeStatus = false;
};

TEST_F(SurrogateTest, SocksIsolationTagAndLimits) {
  std::string tag = currentTag();
  EXPECT_THAT(tag, ::testing::MatchesRegex(":cloistra:[0-9a-f]{32}"));
  EXPECT_EQ(upstream->Auth().back().Uname, "u");

  struct Case {
    const char* name;
    std::string user, pass;
    std::uint8_t cmd;
    int code;
  };
  // The limit follows from the tag: ":cloistra:" has 10 characters and 32 hex digits follow, 42 in
  // all. A SOCKS password holds at most 255 bytes, and 255 - 42 = 213.
  const Case cases[] = {
      {"213-byte password fits", "u", std::string(213, 'p'), 0x01, 0x00},
      {"214-byte password is too long", "u", std::string(214, 'p'), 0x01, 0x01},
      {"no authentication", "", "", 0x01, 0x01},
      {"resolve is not passed on", "u", "p", 0xF0, 0x07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd conn;
    EXPECT_EQ(socksConnect(vesk->SocksSurrogatePath(), c.user, c.pass, &conn, c.cmd), c.code);
  }
  // The 213-byte case is still the last one recorded upstream, so the three refused requests after
  // it were not passed on.
  EXPECT_EQ(upstream->Auth().back().Passwd, std::string(213, 'p') + tag);

  // Same credentials, same password upstream; NEWNYM changes the tag.
  EXPECT_EQ(currentTag(), tag);
  UniqueFd b = browser();
  ASSERT_TRUE(net::WriteAll(b.get(), "SIGNAL NEWNYM\r\n"));
  // Waiting for the reply ensures that the signal has been handled before the next connection
  // learns the tag.
  EXPECT_EQ(readUntil(b.get(), "\r\n"), "250 OK\r\n");
  EXPECT_THAT(daemon->Commands(), Contains("SIGNAL NEWNYM"));
  std::string fresh = currentTag();
  EXPECT_NE(fresh.substr(fresh.size() - 32), tag.substr(tag.size() - 32));
}

TEST_F(SurrogateTest, LaunchersOwnDialerIsIsolatedFromTheBrowser) {
  auto d = vesk->Dialer();
  ASSERT_TRUE(d) << d.error().What();
  // Goes straight to the daemon's listener and not through the surrogate, so the credentials
  // arrive there without a tag.
  auto s = d->Dial("example.com:443");
  ASSERT_TRUE(s) << s.error().What();
  auto a = upstream->Auth();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back().Uname, "cloistra");
  EXPECT_EQ(a.back().Passwd, fmt::format("isolation:{}", ::getpid()));
  vesk->Shutdown();
  auto gone = vesk->Dialer();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "vesk not running");
}

TEST_F(SurrogateTest, PassthroughRelaysBytesUnchanged) {
  // Port 0 lets the system choose a free port, which keeps this apart from the handle's fixed
  // listener on 9150; address() tells which port it became.
  auto p = surrogates::passthroughProxy::launch("tcp", "127.0.0.1:0", "unix", cfg->VeskDataDir + "/socks");
  ASSERT_TRUE(p) << p.error().What();
  socks5::Dialer d{"tcp", (*p)->address(), socks5::AuthInfo{"other", "program"}};
  auto s = d.Dial("example.com:80");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(upstream->Auth().back().Passwd, "program");  // no tag for programs outside the browser
  ASSERT_TRUE(net::WriteAll(s->get(), "echo"));
  EXPECT_EQ(readUntil(s->get(), "echo"), "echo");
  (*p)->close();
}

TEST_F(SurrogateTest, RelayedConnectionOutlivesShutdown) {
  UniqueFd c;
  ASSERT_EQ(socksConnect(vesk->SocksSurrogatePath(), "u", "p", &c), 0);
  ASSERT_TRUE(net::WriteAll(c.get(), "ping"));
  EXPECT_EQ(readUntil(c.get(), "ping"), "ping");
  std::string path = vesk->SocksSurrogatePath();
  // Set up before Shutdown, because the lines expected below are logged as the listeners are
  // closed.
  LogCapture log;
  vesk->Shutdown();
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(log.WaitFor("failed to accept SOCKS conn: use of closed network connection\n")) << log.Text();
  EXPECT_TRUE(log.WaitFor("failed to accept control conn: use of closed network connection\n")) << log.Text();
  // Shutdown closes the listeners, yet a connection already relayed goes on. It can be tested here
  // because the upstream belongs to the test and doesn't die with the child.
  ASSERT_TRUE(net::WriteAll(c.get(), "pong"));
  EXPECT_EQ(readUntil(c.get(), "pong"), "pong");
}

TEST_F(SurrogateTest, MissingDaemonSocketGivesGeneralFailure) {
  upstream.reset();  // removes the daemon's socket
  EXPECT_EQ(socksConnect(vesk->SocksSurrogatePath(), "u", "p", nullptr), 0x01);
}

TEST_F(SurrogateTest, SocksClientThatNeverAuthenticatesIsDropped) {
  auto c = net::Dial("unix", vesk->SocksSurrogatePath());
  ASSERT_TRUE(c);
  ASSERT_TRUE(net::WriteAll(c->get(), std::string("\x05\x01\x02", 3)));
  auto t0 = Clock::now();
  std::string got = readUntil(c->get(), "never");
  EXPECT_EQ(got, std::string("\x05\x02", 2));  // method chosen, then silence until the deadline
  // Shows that the surrogate waited before it closed the connection; readSome's 20 seconds are the
  // limit on the other side.
  EXPECT_GE(Clock::now() - t0, 4s);
}

TEST_F(SurrogateTest, ControlPortFilteringOverTheSocket) {
  auto c = net::Dial("unix", vesk->CtrlSurrogatePath());
  ASSERT_TRUE(c);
  // Sent in one write, so the surrogate must split the lines itself and answer them in order.
  ASSERT_TRUE(net::WriteAll(c->get(),
                       "PROTOCOLINFO 1\r\nAUTHENTICATE\r\nGETINFO net/listeners/socks\r\nSETCONF DisableNetwork=1\r\n"
                       "GETINFO ns/id/AB\r\nGETCONF bridge\r\nGETINFO circuit-status\r\n"));
  std::string want =
      "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL,HASHEDPASSWORD\r\n250-VERSION Vesk=\"0.4.9-test\"\r\n250 OK\r\n"
      "250 OK\r\n"
      "250-net/listeners/socks=\"127.0.0.1:9150\"\r\n250 OK\r\n"
      "510 Unrecognized command\r\n"
      "250-ns/id/AB=\r\n250 OK\r\n"
      "250-Bridge a\r\n250 Bridge b\r\n"
      "250+circuit-status=\r\n.\r\n250 OK\r\n";
  // The SOCKS listener shown is the fixed 9150 address, not the one the daemon would give. The
  // circuit list is empty although the daemon has circuits 7 and 8, because neither carries the
  // browser's current tag. The refused SETCONF doesn't reach the daemon.
  EXPECT_EQ(readUntil(c->get(), "250+circuit-status=\r\n.\r\n250 OK\r\n"), want);
  auto cmds = daemon->Commands();
  EXPECT_THAT(cmds, Contains("GETINFO ns/id/AB"));
  EXPECT_THAT(cmds, Contains("GETCONF bridge"));
  EXPECT_THAT(cmds, Not(Contains(::testing::HasSubstr("DisableNetwork=1"))));
}

TEST_F(SurrogateTest, BadBrowserInputEndsTheConnection) {
  struct Case {
    const char* name;
    std::string send;
    std::string reply;
  };
  // The first case needs its length because it contains NUL bytes. The oversize lines have no line
  // end, so the surrogate must give up on the length alone and can't wait for the line to finish.
  const Case cases[] = {
      {"garbage before authentication", std::string("\x16\x03\x01\x02\x00\x01\x00\r\n", 9),
       "514 Authentication required\r\n"},
      {"oversize line", std::string(surrogates::kMaxCommandLine + 10, 'A'), ""},
      {"oversize line after authentication", "AUTHENTICATE\r\n" + std::string(surrogates::kMaxCommandLine + 10, 'G'),
       "250 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = net::Dial("unix", vesk->CtrlSurrogatePath());
    ASSERT_TRUE(conn);
    (void)net::WriteAll(conn->get(), c.send);
    EXPECT_EQ(readUntil(conn->get(), "never"), c.reply);  // and then the end of the stream
  }
  // Half a line and a close: never executed.
  {
    auto conn = net::Dial("unix", vesk->CtrlSurrogatePath());
    ASSERT_TRUE(net::WriteAll(conn->get(), "AUTHENTICATE\r\nSIGNAL NEWNYM"));
    // The reply shows that the surrogate is serving the connection; leaving the block then closes
    // it behind the unfinished command.
    EXPECT_EQ(readUntil(conn->get(), "\r\n"), "250 OK\r\n");
  }
  // A command that must not arrive gives nothing to wait for, so a wrongly executed one gets 50 ms
  // to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(daemon->Commands(), Not(Contains("SIGNAL NEWNYM")));
  // The surrogate still serves others.
  UniqueFd b = browser();
  ASSERT_TRUE(net::WriteAll(b.get(), "GETINFO net/listeners/socks\r\n"));
  EXPECT_EQ(readUntil(b.get(), "250 OK\r\n"), "250-net/listeners/socks=\"127.0.0.1:9150\"\r\n250 OK\r\n");
}

TEST_F(SurrogateTest, PreAuthReplyThatCannotBeWrittenIsLogged) {
  for (const char* cmd : {"PROTOCOLINFO", "AUTHENTICATE"}) {
    SCOPED_TRACE(cmd);
    LogCapture log;
    auto c = net::Dial("unix", vesk->CtrlSurrogatePath());
    ASSERT_TRUE(c);
    // A browser that reads nothing any more: the reply cannot be written.
    ASSERT_EQ(::shutdown(c->get(), SHUT_RD), 0);
    ASSERT_TRUE(net::WriteAll(c->get(), std::string(cmd) + "\r\n"));
    EXPECT_TRUE(log.WaitFor("control port pre-auth error: write")) << log.Text();
  }
}

// The refused command is quoted in the log, which goes to the user's
// terminal too: the browser's bytes arrive there only as text.
TEST_F(SurrogateTest, PreAuthErrorQuotesTheCommandAsText) {
  LogCapture log;
  auto c = net::Dial("unix", vesk->CtrlSurrogatePath());
  ASSERT_TRUE(c);
  // The lone CR is part of the command, because the line ends at CR LF. In the log it appears as
  // \x0d, like the other control bytes, and the letters are in upper case.
  ASSERT_TRUE(net::WriteAll(c->get(), "\x1b]52;c;ZWNobyBwd25lZA==\x07\rX\r\n"));
  EXPECT_EQ(readUntil(c->get(), "never"), "514 Authentication required\r\n");
  EXPECT_TRUE(
      log.WaitFor("control port pre-auth error: invalid app command: '\\x1b]52;C;ZWNOBYBWD25LZA==\\x07\\x0dX'\n"))
      << log.Text();
}

TEST_F(SurrogateTest, CircuitMonitorPassesOnTheBrowsersStreamsOnly) {
  currentTag();
  UniqueFd sub = browser();
  // Subscribes twice, the second time in lower case. Both must be accepted, and the exact
  // comparisons below would show an event that was delivered twice.
  ASSERT_TRUE(net::WriteAll(sub.get(), "SETEVENTS STREAM\r\nSETEVENTS stream\r\n"));
  EXPECT_EQ(readUntil(sub.get(), "250 OK\r\n250 OK\r\n"), "250 OK\r\n250 OK\r\n");
  floodBeforeStatus = true;  // the circuit-status reply comes behind 5000 events
  // The first event is on the launcher's circuit 8 and the second is not a SENTCONNECT, so both
  // must be dropped. Events keep their order, so receiving stream 13 first proves it.
  daemon->Broadcast("650 STREAM 12 SENTCONNECT 8 other:443\r\n650 STREAM 12 SUCCEEDED 7 host:443\r\n"
                    "650 STREAM 13 SENTCONNECT 7 host:443\r\n");
  EXPECT_EQ(readUntil(sub.get(), "\r\n"), "650 STREAM 13 SENTCONNECT 7 host:443\r\n");
  ASSERT_TRUE(net::WriteAll(sub.get(), "GETINFO circuit-status\r\n"));
  // Circuit 8 is left out, and circuit 7's password is shown as the browser chose it, with the tag
  // removed.
  EXPECT_EQ(readUntil(sub.get(), "250 OK\r\n"),
            "250+circuit-status=\r\n7 BUILT $A~a,$B~b PURPOSE=GENERAL SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"p\"\r\n"
            ".\r\n250 OK\r\n");
  auto refreshes = [&] { return std::ranges::count(daemon->Commands(), "GETINFO circuit-status"); };
  EXPECT_EQ(refreshes(), 2);  // one per SENTCONNECT, none for SUCCEEDED

  // After NEWNYM circuit 7, built under the old tag, is no longer the
  // browser's; circuit 9, under the new one, is. Events go out in order, so
  // circuit 9's arriving first shows circuit 7's was dropped.
  floodBeforeStatus = false;
  ASSERT_TRUE(net::WriteAll(sub.get(), "SIGNAL NEWNYM\r\n"));
  EXPECT_EQ(readUntil(sub.get(), "\r\n"), "250 OK\r\n");
  // learnTag and not currentTag: circuit 7 has to keep the old tag for the check below.
  std::string fresh = learnTag();
  {
    std::lock_guard lk(mu);
    // Set before the broadcast, because the surrogate asks for the circuits when a SENTCONNECT
    // arrives.
    laterTag = fresh;
  }
  daemon->Broadcast("650 STREAM 14 SENTCONNECT 7 host:443\r\n650 STREAM 15 SENTCONNECT 9 host:443\r\n");
  EXPECT_EQ(readUntil(sub.get(), "\r\n"), "650 STREAM 15 SENTCONNECT 9 host:443\r\n");
  ASSERT_TRUE(net::WriteAll(sub.get(), "GETINFO circuit-status\r\n"));
  // Circuit 9 was opened with password "q", not "p": the tag decides whose circuit it is, not the
  // credentials in front of it.
  EXPECT_EQ(readUntil(sub.get(), "250 OK\r\n"),
            "250+circuit-status=\r\n9 BUILT $D~d PURPOSE=GENERAL SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"q\"\r\n"
            ".\r\n250 OK\r\n");
}

TEST_F(SurrogateTest, SubscriberThatStopsReadingDoesNotStallOthers) {
  currentTag();
  UniqueFd stalled = browser();
  UniqueFd active = browser();
  ASSERT_TRUE(net::WriteAll(stalled.get(), "SETEVENTS STREAM\r\n"));
  EXPECT_EQ(readUntil(stalled.get(), "\r\n"), "250 OK\r\n");
  ASSERT_TRUE(net::WriteAll(active.get(), "SETEVENTS STREAM\r\n"));
  EXPECT_EQ(readUntil(active.get(), "\r\n"), "250 OK\r\n");
  // Far more than a socket buffer holds for the subscriber that never reads.
  const int n = 6000;
  const std::string pad(100, 'x');
  std::string events;
  // With four-digit numbers an event is 136 bytes long, so the 6000 come to about 800 KB for each
  // subscriber.
  for (int i = 0; i < n; ++i) events += fmt::format("650 STREAM {} SENTCONNECT 7 {}:443\r\n", i, pad);
  // Sent from another thread because this one must read `active` meanwhile; otherwise the sender
  // could block on full buffers that nobody empties.
  auto sending = std::async(std::launch::async, [&] { daemon->Broadcast(events); });
  std::string got;
  // An event holds exactly one newline, so counting them tells when the last has arrived, however
  // the reads cut the stream.
  while (std::count(got.begin(), got.end(), '\n') < n) {
    std::string more = readSome(active.get());
    ASSERT_FALSE(more.empty());
    got += more;
  }
  sending.get();
  // The active subscriber got the events complete and in order, although the other read none.
  EXPECT_EQ(got, events);
}

}  // namespace
}  // namespace cloistra::vesk
