// End to end through cloistra-diag: the daemon in its real container with
// the stand-in bundle, a loopback web server reached through the SOCKS
// surrogate with curl, NEWNYM through the control-port surrogate, and
// nothing left behind after SIGTERM; and attach to a daemon outside.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "core/chan.h"
#include "core/child_testing.h"
#include "core/fsutil.h"
#include "vesk/fakedaemon.h"
#include "net/listener.h"
#include "net/relay.h"
#include "net/socket.h"
#include "config/temphome_testing.h"
#include "child.h"
#include "system_daemon.h"

extern char** environ;

namespace cloistra::vesk {
namespace {

using config::TempHome;
using e2e::Child;

using namespace std::chrono_literals;

// Every process below `root`, from the parent links in /proc.
std::set<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    auto stat = ReadFile(e.path().string() + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
  }
  std::set<pid_t> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, pp] : parent) {
      if ((pp == root || out.contains(pp)) && out.insert(pid).second) grew = true;
    }
  }
  return out;
}

// A loopback web server: every request, whatever its path, is answered
// with what `body` gives for it.
class WebServer {
 public:
  explicit WebServer(std::function<std::string()> body)
      : body_(std::move(body)), server_(std::move(*net::Listener::Tcp("127.0.0.1:0")), [this](int fd) { serve(fd); }) {}
  // Each answer names the request it answers: "hello 1", "hello 2", ...
  WebServer() : WebServer([this] { return "hello " + std::to_string(++count_) + "\n"; }) {}
  std::string Url() const { return "http://" + server_.Address() + "/file"; }

 private:
  void serve(int fd) {
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = body_();
    (void)net::WriteAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    (void)net::WriteAll(fd, body);
  }

  std::atomic<int> count_{0};
  const std::function<std::string()> body_;
  TestServer server_;  // last: its threads use the members above
};

// curl's output, or its standard error when it failed.
std::string curlThrough(const std::string& socksPath, const std::string& url, const std::string& errFile) {
  Child c({"/usr/bin/curl", "-s", "-S", "--max-time", "20", "--proxy",
           "socks5h://browser:secret@localhost" + socksPath, url},
          errFile);
  std::string out = c.Rest(30s);
  int st = c.Wait();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "curl failed: " + c.Err();
  return out;
}

// A control-port surrogate connection, read line by line.
class Control {
 public:
  explicit Control(const std::string& path) {
    auto c = net::Dial("unix", path);
    EXPECT_TRUE(c);
    if (c) fd_ = std::move(*c);
  }
  void Send(const std::string& line) { EXPECT_TRUE(net::WriteAll(fd_.get(), line + "\r\n")); }
  std::string Line() {
    for (;;) {
      if (auto lf = buf_.find("\r\n"); lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 2);
        return l;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return "(nothing within 20 seconds)";
      char b[4096];
      ssize_t n = ::read(fd_.get(), b, sizeof b);
      if (n <= 0) return "(closed)";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // The circuit of the next SENTCONNECT event.
  std::string NextCircuit() {
    for (int i = 0; i < 50; ++i) {
      std::string l = Line();
      if (l.starts_with("(")) return l;
      std::istringstream in(l);
      std::string code, kind, stream, status, circ;
      in >> code >> kind >> stream >> status >> circ;
      if (kind == "STREAM" && status == "SENTCONNECT") return circ;
    }
    return "(no SENTCONNECT)";
  }

 private:
  UniqueFd fd_;
  std::string buf_;
};

class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.Load();
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(MkdirAll(home.root + "/run", 0700));
    std::filesystem::create_directories(cfg->UserDataDir);
    std::filesystem::copy(CLOISTRA_TEST_BUNDLE_DIR, cfg->BundleInstallDir, std::filesystem::copy_options::recursive);
  }

  std::string diagLog() { return ReadFile(home.root + "/diag.err").value_or(""); }

  // Starts cloistra-diag daemon and reads its output up to the control-port
  // surrogate's path; the progress lines before it land in `progress`.
  Child startDaemon() {
    Child diag({CLOISTRA_DIAG_PATH, "daemon"}, home.root + "/diag.err");
    while (auto l = diag.Line()) {
      if (l->starts_with("socks: ")) {
        socks = l->substr(7);
      } else if (l->starts_with("control: ")) {
        control = l->substr(9);
        break;
      } else {
        progress.push_back(*l);
      }
    }
    return diag;
  }

  // cloistra-diag attach in front of `daemon`'s control port.
  Child attach(const fixture::TestDaemon& daemon) {
    return Child({CLOISTRA_DIAG_PATH, "attach", "unix://" + daemon.Control()}, home.root + "/diag.err");
  }

  // SIGTERM ends the run with status 0 and leaves none of `procs` and no
  // socket behind.
  void expectStopLeavesNothing(Child& diag, const std::set<pid_t>& procs) {
    auto st = diag.Stop(SIGTERM);
    ASSERT_TRUE(st) << "cloistra-diag daemon did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << diagLog();
    // The container's first process is reaped by init, not by us: it may
    // still be tearing its namespaces down for a moment after our child ended.
    for (pid_t p : procs) {
      bool gone = false;
      for (auto end = Clock::now() + 5s; !(gone = !testutil::ProcessRuns(p)) && Clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(gone) << "process " << p << " left behind: "
                        << ReadFile(fmt::format("/proc/{}/cmdline", p)).value_or("?");
    }
    for (const auto& f : {cfg->RuntimeDir + "/socks", cfg->RuntimeDir + "/control", cfg->VeskDataDir + "/socks",
                          cfg->VeskDataDir + "/control"}) {
      EXPECT_FALSE(FileExists(f)) << f << " left behind";
    }
  }

  TempHome home;
  std::unique_ptr<config::Config> cfg;
  std::vector<std::string> progress;
  std::string socks, control;
};

TEST_F(AcceptanceTest, DaemonBootstrapsInItsContainerAndServesTheBrowserSide) {
  cfg->Sandbox.SetEnableCircuitDisplay(true);
  ASSERT_TRUE(cfg->Sync());
  WebServer web;
  Child diag = startDaemon();
  ASSERT_FALSE(control.empty()) << diagLog();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0], "Connecting to the Vesk Control Port.");
  EXPECT_EQ(progress[1], "Connecting to the Vesk network.");
  EXPECT_EQ(progress.back(), "Bootstrap: Done");
  EXPECT_EQ(socks, cfg->RuntimeDir + "/socks");
  EXPECT_TRUE(FileExists(cfg->VeskDataDir + "/control"));
  auto procs = descendants(diag.Pid());
  EXPECT_FALSE(procs.empty());

  Control ctl(control);
  ctl.Send("AUTHENTICATE");
  EXPECT_EQ(ctl.Line(), "250 OK");
  ctl.Send("SETEVENTS STREAM");
  EXPECT_EQ(ctl.Line(), "250 OK");

  EXPECT_EQ(curlThrough(socks, web.Url(), home.root + "/curl.err"), "hello 1\n");
  std::string before = ctl.NextCircuit();
  ctl.Send("SIGNAL NEWNYM");
  EXPECT_EQ(ctl.Line(), "250 OK");
  EXPECT_EQ(curlThrough(socks, web.Url(), home.root + "/curl.err"), "hello 2\n");
  std::string after = ctl.NextCircuit();
  EXPECT_FALSE(before.starts_with("(")) << before;
  EXPECT_FALSE(after.starts_with("(")) << after;
  EXPECT_NE(before, after) << "NEWNYM must move the next connection to another circuit";

  expectStopLeavesNothing(diag, procs);
}

// Built-in bridges: the generated configuration makes the daemon start the
// bundle's transport helper from its place in the container, under the
// daemon filter with the helper's companion rules.
TEST_F(AcceptanceTest, BuiltInBridgesRunTheTransportHelperInTheContainer) {
  cfg->Vesk.SetUseBridges(true);
  cfg->Vesk.SetInternalBridgeType("quenn");
  ASSERT_TRUE(cfg->Sync());
  WebServer web;
  Child diag = startDaemon();
  ASSERT_FALSE(control.empty()) << diagLog();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "Bootstrap: Done");
  auto procs = descendants(diag.Pid());

  std::string log = diagLog();
  EXPECT_NE(log.find("vesk: quennproxy: running for quenn\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Managed proxy at '/home/amnesia/vesk/bin/PluggableTransports/quennproxy' started for quenn"),
            std::string::npos)
      << log;
  auto saved = home.Load();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->Vesk.InternalBridgeSeed, 0) << "the first launch saves the seed it drew";
  EXPECT_EQ(curlThrough(socks, web.Url(), home.root + "/curl.err"), "hello 1\n");

  expectStopLeavesNothing(diag, procs);
}

TEST_F(AcceptanceTest, DaemonReportsAFailedBootstrap) {
  // A marker that cannot be read (a directory) fails the bootstrap at once.
  ASSERT_TRUE(MkdirAll(cfg->VeskDataDir + "/control_port", 0700));
  Child diag({CLOISTRA_DIAG_PATH, "daemon"}, home.root + "/diag.err");
  while (diag.Line()) {
  }
  auto st = diag.Stop(0);
  ASSERT_TRUE(st) << "cloistra-diag daemon did not end after its bootstrap failed";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << "status " << *st;
  EXPECT_THAT(ReadFile(home.root + "/diag.err").value_or(""), ::testing::HasSubstr("control_port"));
  EXPECT_FALSE(FileExists(cfg->VeskDataDir + "/control"));
}

TEST_F(AcceptanceTest, AttachServesARunningDaemon) {
  fixture::TestDaemon daemon(e2e::SystemDaemonConfig, {});
  ASSERT_TRUE(FileExists(daemon.Marker())) << daemon.Stderr();

  WebServer web;
  Child diag = attach(daemon);
  auto s = diag.Line(20s), c = diag.Line(20s);
  ASSERT_TRUE(s && c) << diag.Err();
  EXPECT_EQ(*s, "socks: " + cfg->RuntimeDir + "/socks");
  EXPECT_EQ(*c, "control: " + cfg->RuntimeDir + "/control");
  // The daemon's own bootstrap may still be running.
  std::string got;
  for (int i = 0; i < 100 && !got.starts_with("hello "); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    got = curlThrough(cfg->RuntimeDir + "/socks", web.Url(), home.root + "/curl.err");
  }
  EXPECT_EQ(got, "hello 1\n");

  auto st = diag.Stop(SIGINT);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_FALSE(FileExists(cfg->RuntimeDir + "/socks"));
  EXPECT_FALSE(FileExists(cfg->RuntimeDir + "/control"));
  EXPECT_FALSE(daemon.ExitStatus(100ms)) << "a system daemon is not stopped";
}

TEST_F(AcceptanceTest, ControlAddressesAreCheckedBeforeAnyDial) {
  // In a network namespace of its own a dial that slipped through could
  // reach nothing: only the message tells whether the address was refused.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"attach", "tcp://10.0.0.1:9051"}, "non-loopback control port: 10.0.0.1"},
      {{"attach", "tcp://[2001:db8::1]:9051"}, "non-loopback control port: 2001:db8::1"},
      {{"control", "tcp://10.0.0.1:9051", "GETINFO version"}, "non-loopback control port: 10.0.0.1"},
      {{"control", "tcp://localhost:9051", "GETINFO version"}, "non-loopback control port: localhost"},
      {{"attach", "tcp://127.0.0.1"}, "invalid control port: tcp uri is missing a port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--unshare-net", "--die-with-parent",
                                     CLOISTRA_DIAG_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child diag(argv, home.root + "/diag.err");
    EXPECT_EQ(diag.Line(20s), std::nullopt);
    auto st = diag.Stop(0);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << "status " << *st;
    EXPECT_EQ(ReadFile(home.root + "/diag.err").value_or(""), c.error + "\n");
  }
}

// The SOCKS passwords the daemon's circuits were built for, asked of the
// daemon's own control port.
std::set<std::string> daemonPasswords(const std::string& controlPath) {
  Control c(controlPath);
  c.Send("AUTHENTICATE");
  EXPECT_EQ(c.Line(), "250 OK");
  c.Send("GETINFO circuit-status");
  std::set<std::string> out;
  for (std::string l = c.Line(); l != "250 OK" && !l.starts_with("("); l = c.Line()) {
    auto at = l.find(" SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"");
    if (at == std::string::npos) continue;
    at = l.find("PASSWORD=\"", at) + 10;
    out.insert(l.substr(at, l.find('"', at) - at));
  }
  return out;
}

// As a new user would try it: cloistra-diag attach in front of a daemon
// that runs on its own, curl through the SOCKS surrogate with credentials of
// its own choosing, many transfers at once; the daemon sees the browser's
// password with the isolation tag appended, and NEWNYM through the
// control-port surrogate changes that tag.
TEST_F(AcceptanceTest, AttachedSurrogatesCarryCurlWholeAndTagItsPassword) {
  fixture::TestDaemon daemon(e2e::SystemDaemonConfig, {});
  ASSERT_TRUE(FileExists(daemon.Marker())) << daemon.Stderr();

  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  WebServer web([&body] { return body; });
  Child diag = attach(daemon);
  auto s = diag.Line(20s), c = diag.Line(20s);
  ASSERT_TRUE(s && c) << diag.Err();
  const std::string socks = cfg->RuntimeDir + "/socks", control = cfg->RuntimeDir + "/control";
  ASSERT_EQ(*s, "socks: " + socks);

  auto curlAll = [&](int n, const std::string& stem) {
    std::vector<Child> curls;
    for (int i = 0; i < n; ++i) {
      curls.emplace_back(std::vector<std::string>{"/usr/bin/curl", "-s", "-S", "--max-time", "60", "--proxy",
                                                  "socks5h://localhost" + socks, "--proxy-user", "u:p", "-o",
                                                  fmt::format("{}/{}{}", home.root, stem, i), web.Url()},
                         fmt::format("{}/{}{}.err", home.root, stem, i));
    }
    for (int i = 0; i < n; ++i) {
      int st = curls[i].Wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << stem << i << ": " << curls[i].Err();
      auto got = ReadFile(fmt::format("{}/{}{}", home.root, stem, i));
      EXPECT_TRUE(got && *got == body) << stem << i << ": " << (got ? got->size() : 0) << " bytes";
    }
  };
  // The daemon's own bootstrap may still be running.
  WebServer hello;
  for (int i = 0; i < 100 && !curlThrough(socks, hello.Url(), home.root + "/curl.err").starts_with("hello "); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  curlAll(24, "parallel");

  const std::regex tagged("p:cloistra:[0-9a-f]{32}");
  auto first = daemonPasswords(daemon.Control());
  ASSERT_EQ(first.size(), 1u) << "every stream carried the same tag";
  EXPECT_TRUE(std::regex_match(*first.begin(), tagged)) << *first.begin();

  Control ctl(control);
  ctl.Send("AUTHENTICATE");
  EXPECT_EQ(ctl.Line(), "250 OK");
  ctl.Send("SIGNAL NEWNYM");
  EXPECT_EQ(ctl.Line(), "250 OK");
  curlAll(1, "after");
  auto both = daemonPasswords(daemon.Control());
  ASSERT_EQ(both.size(), 2u);
  both.erase(*first.begin());
  EXPECT_TRUE(std::regex_match(*both.begin(), tagged)) << *both.begin();

  // The launcher's own downloads go through the daemon's socket.
  Child fetch({CLOISTRA_DIAG_PATH, "fetch", web.Url(), "--via-daemon", daemon.Socks()}, home.root + "/fetch.err");
  std::string out = fetch.Rest(60s);
  EXPECT_NE(out.find(fmt::format("{} bytes\nsha256 ", body.size())), std::string::npos) << out << fetch.Err();

  auto st = diag.Stop(SIGINT);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}


}  // namespace
}  // namespace cloistra::vesk
