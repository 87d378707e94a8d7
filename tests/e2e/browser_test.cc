// The browser's container as a new user meets it: under a private Xvfb,
// with the test daemon served by `cloistra-diag daemon`, `cloistra-diag
// browser` opens the stand-in bundle's firefox-esr in its container; the
// page it shows comes from a loopback web server through the preload stub,
// the SOCKS surrogate and the daemon. A probe run the same way shows what
// the browser sees; closing the browser ends the container, its X11
// surrogate and its relays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/temphome_testing.h"
#include "core/chan.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "x11/testutil/testutil.h"
#include "child.h"
#include "xwindows.h"

extern char** environ;

namespace cloistra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using e2e::Child;

const std::string kDiag = CLOISTRA_DIAG;
const std::string kProbe = SANDBOX_PROBE;
// The page is one colour edge to edge, so a few pixels tell it was drawn.
constexpr uint32_t kPageColour = 0x00c040;
constexpr const char* kPage =
    "<!DOCTYPE html><html><head><title>cloistra</title></head>"
    "<body style=\"margin:0;background:#00c040\"><div style=\"height:100vh\"></div></body></html>";

std::string bundleTree() {
  if (const char* t = std::getenv("CLOISTRA_E2E_BROWSER_TREE")) return t;
#ifdef CLOISTRA_TEST_FULL_BUNDLE_DIR
  return CLOISTRA_TEST_FULL_BUNDLE_DIR;
#else
  return "";
#endif
}

// A loopback web server with one page; counts the requests for it.
class WebServer {
 public:
  WebServer() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WebServer() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/page.html", port); }
  int pageRequests() const { return pages_; }

  int port = 0;

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([this, c] {
        // Keep-alive: the browser holds the connection, and with it its
        // relay, until it ends.
        std::string req;
        char buf[4096];
        for (;;) {
          size_t end;
          while ((end = req.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
              ::close(c);
              return;
            }
            req.append(buf, size_t(n));
          }
          bool page = req.starts_with("GET /page.html ");
          req.erase(0, end + 4);
          if (page) ++pages_;
          std::string body = page ? kPage : "";
          std::string resp = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                                         page ? "200 OK" : "404 Not Found", body.size(), body);
          if (::write(c, resp.data(), resp.size()) < 0) break;
        }
        ::close(c);
      }).detach();
    }
  }
  UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pages_{0};
};

// Unix sockets a process holds open.
int unixSockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code ec2;
    auto target = fs::read_symlink(e.path(), ec2).string();
    if (target.starts_with("socket:")) ++n;
  }
  return n;
}

std::map<std::string, std::string> keyed(const std::string& text) {
  std::map<std::string, std::string> m;
  size_t i = 0;
  for (size_t j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) {
    std::string l = text.substr(i, j - i);
    // Log lines of the container's output: "DATE TIME PREFIX: key=value".
    auto colon = l.find(": ");
    if (colon != std::string::npos) l = l.substr(colon + 2);
    auto eq = l.find('=');
    if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

// A sound server of the test's own: the native protocol on a socket of its
// own with a cookie of its own, and a null sink named "cloistra".
class SoundServer {
 public:
  explicit SoundServer(const std::string& root) {
    socket = JoinPath(root, "pulse-run/native");
    cookie = JoinPath(root, "pulse-cookie");
    fs::create_directories(JoinPath(root, "pulse-run"));
    fs::create_directories(JoinPath(root, "pulse-home"));
    ::chmod(JoinPath(root, "pulse-run").c_str(), 0700);
    std::string key(256, '\0');
    for (size_t i = 0; i < key.size(); i++) key[i] = char((i * 131 + ::getpid()) & 0xff);
    EXPECT_TRUE(WriteFileAtomic(cookie, key, 0600));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + JoinPath(root, "pulse-home"),
                                    "XDG_RUNTIME_DIR=" + JoinPath(root, "pulse-run"),
                                    "XDG_CONFIG_HOME=" + JoinPath(root, "pulse-home")};
    std::vector<std::string> argv = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                     "-L", fmt::format("module-native-protocol-unix socket={} auth-cookie={}", socket, cookie),
                                     "-L", "module-null-sink sink_name=cloistra"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = JoinPath(root, "pulse.log");
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> av, ev;
    for (auto& x : argv) av.push_back(x.data());
    av.push_back(nullptr);
    for (auto& x : env) ev.push_back(x.data());
    ev.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (auto end = Clock::now() + 20s; Clock::now() < end && !FileExists(socket);) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(FileExists(socket)) << ReadFile(log).value_or("");
  }
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string socket, cookie;

 private:
  pid_t pid_ = -1;
};

class BrowserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = bundleTree();
    if (tree.empty() || !FileExists(JoinPath(tree, "Browser/firefox"))) GTEST_SKIP() << "no full stand-in bundle tree";
    if (!FileExists("/usr/bin/bwrap")) GTEST_SKIP() << "needs bwrap";
    auto x = x11::testing::Xvfb::Start({"-screen", "0", "1024x768x24"});
    ASSERT_TRUE(x) << x.error().What();
    xvfb = std::move(*x);
    ::setenv("DISPLAY", xvfb->Display().c_str(), 1);
    ::unsetenv("XAUTHORITY");
    cfg = home.Load();
    ASSERT_TRUE(cfg);
    fs::create_directories(fs::path(cfg->BundleInstallDir).parent_path());
    // Hard links where the tree's owner allows them, a copy otherwise.
    std::string cmd = fmt::format("cp -al '{0}' '{1}' 2>/dev/null || {{ rm -rf '{1}'; cp -r '{0}' '{1}'; }}", tree,
                                  cfg->BundleInstallDir);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The browser opens the page at its start; a hard-linked user.js is
    // replaced, not written through.
    std::string userJs = JoinPath(cfg->BundleInstallDir, "Browser/VeskBrowser/Data/Browser/profile.default/user.js");
    std::string prefs = ReadFile(userJs).value_or("");
    fs::remove(userJs);
    std::ofstream(userJs) << prefs << fmt::format("user_pref(\"browser.startup.homepage\", \"{}\");\n", web.Url())
                          << "user_pref(\"browser.startup.page\", 1);\n";
    daemon = std::make_unique<Child>(std::vector<std::string>{kDiag, "daemon"}, JoinPath(home.root, "daemon.err"));
    ASSERT_TRUE(daemon->LineStarting("control: ", 90s)) << daemon->Err();
  }

  config::TempHome home;
  std::string tree;
  WebServer web;
  std::unique_ptr<x11::testing::Xvfb> xvfb;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<Child> daemon;
};

TEST_F(BrowserEndToEnd, ShowsALoopbackPageThroughTheDaemonAndEndsWithItsWindow) {
  const int socketsBefore = unixSockets(daemon->Pid());
  Child browser({kDiag, "browser"}, JoinPath(home.root, "browser.err"));
  ASSERT_EQ(browser.Line(90s), "browser: started") << browser.Err();
  const std::string xorg = JoinPath(cfg->RuntimeDir, "xorg");
  EXPECT_TRUE(FileExists(xorg));

  const std::vector<std::pair<int, int>> points = {{512, 500}, {200, 650}, {800, 300}};
  std::vector<uint32_t> px;
  for (auto end = Clock::now() + 120s; Clock::now() < end; std::this_thread::sleep_for(500ms)) {
    px = xwindows::RootPixels(xvfb->Display(), points);
    if (std::count(px.begin(), px.end(), kPageColour) == long(points.size())) break;
  }
  ASSERT_EQ(px, std::vector<uint32_t>(points.size(), kPageColour))
      << "the page was not drawn\n" << browser.Err() << "\ndaemon:\n" << daemon->Err();
  EXPECT_GE(web.pageRequests(), 1);
  // The container's fixed machine identity is one GLib accepts.
  EXPECT_THAT(browser.Err(), Not(HasSubstr("Invalid machine ID"))) << browser.Err();
  // The stand-in's proxy extension sends one password for the browser; the
  // surrogate adds the isolation tag before the daemon sees it.
  EXPECT_THAT(daemon->Err(), HasSubstr("for SOCKS user \"127.0.0.1\" with password \"vesk-stand-in:cloistra:"))
      << daemon->Err();
  EXPECT_GT(unixSockets(daemon->Pid()), socketsBefore) << "the browser's connections are relayed";

  // Closed as a window manager closes it: the container ends with the
  // browser, and with it the launch's X11 surrogate and every relay.
  // A browser still busy starting may let the first request pass, as a
  // user would see; it is asked again.
  std::optional<std::string> ended;
  for (int i = 0; i < 12 && !ended; ++i) {
    ASSERT_GE(xwindows::CloseWindowsOfClass(xvfb->Display(), "Vesk Browser"), i == 0 ? 1 : 0);
    ended = browser.Line(5s);
  }
  EXPECT_EQ(ended, "browser: exit status 0") << browser.Err();
  auto st = browser.Exited(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_FALSE(FileExists(xorg)) << "the X11 surrogate outlived the browser";
  int after = 0;
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if ((after = unixSockets(daemon->Pid())) <= socketsBefore) break;
  }
  EXPECT_LE(after, socketsBefore) << "relays outlived the browser";
}

TEST_F(BrowserEndToEnd, ProbeInTheBrowsersPlaceSeesNoNetworkAFreshProcAndTheWhitelistedExtensions) {
  Child probe({kDiag, "browser", "--", kProbe, "inside", "MIT-SHM", "XTEST", "RENDER", "BIG-REQUESTS", "XKEYBOARD"},
              JoinPath(home.root, "probe.err"));
  ASSERT_EQ(probe.Line(90s), "browser: started") << probe.Err();
  EXPECT_EQ(probe.Line(60s), "browser: exit status 0") << probe.Err();
  ASSERT_TRUE(probe.Exited(20s));
  auto m = keyed(probe.Err());
  // The preload stub turns the TCP socket into a local one that reaches
  // nothing but the two daemon ports.
  EXPECT_EQ(m["tcp_80"], std::to_string(EHOSTUNREACH)) << probe.Err();
  // A proc file system of its own PID namespace, the kernel's settings
  // read-only, its own host name.
  EXPECT_LT(std::stoi(m.contains("pid") ? m["pid"] : "99999"), 10) << probe.Err();
  EXPECT_EQ(m["proc_1"], "0");
  EXPECT_EQ(m["exe"], kProbe);
  EXPECT_NE(m["core_pattern_w"], "0");
  EXPECT_FALSE(m["core_pattern_w"].empty());
  EXPECT_EQ(m["hostname"], "amnesia");
  // The server has MIT-SHM and XTEST; the container's display hides them.
  EXPECT_EQ(m["ext MIT-SHM"], "0");
  EXPECT_EQ(m["ext XTEST"], "0");
  EXPECT_EQ(m["ext RENDER"], "1");
  EXPECT_EQ(m["ext BIG-REQUESTS"], "1");
  EXPECT_EQ(m["ext XKEYBOARD"], "1");
}

}  // namespace
}  // namespace cloistra

namespace cloistra {
namespace {

// With sound on, a sound client in the browser's place reaches the
// session's sound server through the socket and cookie passed in.
TEST_F(BrowserEndToEnd, WithSoundOnAClientInTheContainerReachesTheSoundServer) {
  if (!FileExists("/usr/bin/pulseaudio") || !FileExists("/usr/bin/pactl")) GTEST_SKIP() << "needs pulseaudio and pactl";
  SoundServer sound(home.root);
  ::setenv("PULSE_SERVER", ("unix:" + sound.socket).c_str(), 1);
  ::setenv("PULSE_COOKIE", sound.cookie.c_str(), 1);
  cfg->Sandbox.SetEnablePulseAudio(true);
  ASSERT_TRUE(cfg->Sync());
  Child client({kDiag, "browser", "--", "/usr/bin/pactl", "info"}, JoinPath(home.root, "pactl.err"));
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("PULSE_COOKIE");
  ASSERT_EQ(client.Line(90s), "browser: started") << client.Err();
  EXPECT_EQ(client.Line(60s), "browser: exit status 0") << client.Err();
  ASSERT_TRUE(client.Exited(20s));
  EXPECT_THAT(client.Err(), HasSubstr("Default Sink: cloistra")) << client.Err();
  EXPECT_THAT(client.Err(), HasSubstr("Server String: unix:/run/user/1000/pulse/native")) << client.Err();
}

}  // namespace
}  // namespace cloistra
