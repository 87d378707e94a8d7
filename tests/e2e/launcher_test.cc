// The launcher as a new user meets it on a desktop: a fresh home with the
// stand-in bundle installed, the test deployment, a private Xvfb, the real
// `cloistra-testdeploy` with its GTK front end, the test daemon in its
// container and Debian's firefox-esr as the bundle's browser. Windows are
// found and clicked through the X server; screenshots are kept as test
// artefacts.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/child_testing.h"
#include "core/fsutil.h"
#include "gtk/testutil/home.h"
#include "gtk/testutil/screen.h"
#include "x11/testutil/testutil.h"

extern char** environ;

namespace cloistra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ui::testing::Capture;
using ui::testing::Geometry;
using ui::testing::InstalledHome;
using ui::testing::Rgb;
using ui::testing::Screen;
namespace fs = std::filesystem;

// The icon's inner arch, as scripts/make-artwork draws it.
constexpr Rgb kArchInner{36, 54, 104};

// The page's colour, which nothing else on the screen has.
constexpr Rgb kPageColour{0x2e, 0x8b, 0x57};

// A loopback web server with one page in kPageColour; the browser reaches
// it only through the daemon, which relays streams to loopback.
class WebServer {
 public:
  WebServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WebServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/page.html", port_); }
  int Requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) req.append(buf, n);
      std::string body = req.starts_with("GET /page.html")
                             ? "<html><body style=\"background:#2e8b57;margin:0\"><h1>loopback</h1></body></html>"
                             : "";
      if (!body.empty()) ++requests_;
      std::string resp = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n{}",
                                     body.empty() ? "404 Not Found" : "200 OK", body.size(), body);
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A home with the bundle installed and configured, so a start goes straight
// to the launch, and a display of its own.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher refuses root; this is the _as_user run's test.
    if (::geteuid() == 0) GTEST_SKIP() << "cloistra refuses to run as root";
    if (!FileExists("/usr/bin/bwrap")) GTEST_SKIP() << "needs bwrap";
    auto h = InstalledHome::Make();
    if (!h) GTEST_SKIP() << h.error().What();
    installed = std::move(*h);
    home = installed->root;
    auto x = x11::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb = std::move(*x);
    auto s = Screen::Open(xvfb->Display());
    ASSERT_TRUE(s) << s.error().What();
    screen = std::move(*s);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    screen.reset();
    xvfb.reset();
    installed.reset();
  }

  void daemonSwitches(const std::string& s) { ASSERT_TRUE(installed->DaemonSwitches(s)); }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CLOISTRA_TESTDEPLOY, "-l", home + "/launcher.log"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = testutil::SpawnWith(args, installed->Env(xvfb->Display()),
                                 {home + "/stdout", home + "/stderr"});
    ASSERT_TRUE(p) << args[0] << ": " << std::strerror(p.error());
    pid = *p;
  }

  // The launcher's exit status, or -1 when it is still running after `limit`.
  int waitExit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::string log() const { return ReadFile(home + "/launcher.log").value_or(""); }
  std::string stderrText() const { return ReadFile(home + "/stderr").value_or(""); }

  bool logHas(const std::string& s, std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    do {
      if (log().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return false;
  }

  // The first mapped window at least `minWidth` wide without a title of
  // its own: the message boxes have none, and the configuration dialog
  // carries the program's name, which the toolkit gives untitled windows.
  std::optional<Geometry> untitledWindow(std::chrono::milliseconds limit, int minWidth = 0) const {
    auto deadline = Clock::now() + limit;
    do {
      for (const auto& g : screen->TopLevels()) {
        std::string t = screen->Title(g.id);
        if ((t.empty() || t == "cloistra-testdeploy") && g.width >= minWidth && g.width > 50) return g;
      }
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  // Clicks the last (or the first) push button drawn in the lowest 60
  // pixels of `w`.
  void clickButton(const Geometry& w, const std::string& artefact, bool right = true) {
    std::this_thread::sleep_for(300ms);
    auto cap = screen->Grab(w);
    ASSERT_TRUE(cap);
    (void)cap->Save(artefact);
    auto buttons = cap->ButtonsIn(w.x, w.y + w.height - 60, w.width, 60);
    ASSERT_FALSE(buttons.empty()) << "no button found in " << artefact;
    auto at = right ? buttons.back() : buttons.front();
    ASSERT_TRUE(ui::testing::Click(xvfb->Display(), at.first, at.second));
  }

  // Processes other than the launcher itself that still belong to this
  // home: the containers' `bwrap` name its directories in their command
  // lines.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (pid > 0 && name == std::to_string(pid)) continue;
      auto cmd = ReadFile(e.path().string() + "/cmdline");
      if (cmd && cmd->find(home) != std::string::npos) out.push_back(name + ": " + *cmd);
    }
    return out;
  }

  // What the run left in the runtime directory besides the lock.
  std::string windows() const {
    std::string out;
    for (const auto& g : screen->TopLevels())
      out += fmt::format("  window {:#x} {}x{}+{}+{} \"{}\"\n", g.id, g.width, g.height, g.x, g.y, screen->Title(g.id));
    return out;
  }

  std::vector<std::string> runtimeLeftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home + "/run", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory() || it->path().filename() == "lock") continue;
      out.push_back(it->path().string());
    }
    return out;
  }

  std::unique_ptr<InstalledHome> installed;
  std::unique_ptr<x11::testing::Xvfb> xvfb;
  std::unique_ptr<Screen> screen;
  std::string home;
  pid_t pid = -1;
};

// The whole road: the progress dialog with the bootstrap's lines while the
// daemon bootstraps slowly, then the browser's window with a page; closing
// it ends the launcher with 0 and leaves nothing behind.
TEST_F(Desktop, ProgressDuringBootstrapThenTheBrowserUntilItIsClosed) {
  daemonSwitches("--bootstrap-step-ms 250\n");
  WebServer web;
  ASSERT_TRUE(installed->SetHomepage(web.Url()));
  start();
  auto progress = screen->WaitWindow("Launching Vesk Browser", 20s);
  ASSERT_TRUE(progress) << log() << stderrText();
  ASSERT_TRUE(logHas("launch: Connecting to the Vesk network.", 10s)) << log();
  std::this_thread::sleep_for(700ms);
  auto cap = screen->Grab(*progress);
  ASSERT_TRUE(cap);
  (void)cap->Save("launch-progress");
  EXPECT_GT(cap->Count(progress->x, progress->y, progress->width, progress->height, kArchInner, 10), 20)
      << "the progress dialog shows the icon";
  EXPECT_GT(cap->CountOther(progress->x + 70, progress->y + 20, progress->width - 80, 80, Rgb{246, 245, 244}, 60), 80)
      << "and a progress text";

  // firefox-esr's own window, drawn.
  std::optional<Geometry> browser;
  auto deadline = Clock::now() + 90s;
  while (!browser && Clock::now() < deadline) {
    for (const auto& g : screen->TopLevels())
      if (screen->Title(g.id).find("Firefox") != std::string::npos || screen->Title(g.id).find("Vesk") != std::string::npos)
        if (g.width > 200 && screen->Title(g.id) != "Launching Vesk Browser") browser = g;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(browser) << log();
  EXPECT_TRUE(logHas("launch: Complete.", 5s)) << log();
  EXPECT_FALSE(screen->WaitWindow("Launching Vesk Browser", 0ms)) << "the progress dialog has gone";
  // The loopback page, fetched through the daemon, fills most of the window.
  std::optional<Capture> page;
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(500ms)) {
    page = screen->Grab(*browser).value_or(Capture{});
    if (page->Count(browser->x, browser->y, browser->width, browser->height, kPageColour, 6) >
        browser->width * browser->height / 3)
      break;
  }
  ASSERT_TRUE(page);
  (void)page->Save("launch-browser");
  EXPECT_GT(page->Count(browser->x, browser->y, browser->width, browser->height, kPageColour, 6),
            browser->width * browser->height / 3)
      << "the loopback page was not drawn";
  EXPECT_GE(web.Requests(), 1);

  // Closed as a window manager closes it; a browser still busy starting
  // may let the first request pass, so it is asked again.
  int status = -1;
  for (int i = 0; i < 6 && status < 0; ++i) {
    screen->RequestClose(browser->id);
    status = waitExit(5s);
  }
  EXPECT_EQ(status, 0) << log() << stderrText();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(runtimeLeftovers(), std::vector<std::string>{});

  // The launch's own steps, in their order.
  std::vector<std::string> steps;
  std::istringstream lines(log());
  for (std::string l; std::getline(lines, l);)
    if (auto at = l.find(" launch: "); at != std::string::npos) steps.push_back(l.substr(at + 1));
  EXPECT_EQ(steps, (std::vector<std::string>{"launch: Starting.", "launch: Connecting to the Vesk network.",
                                             "launch: Starting Vesk Browser.", "launch: Complete."}));
}

// Cancel during the bootstrap: the daemon is stopped, the configuration
// dialog follows without an error box, and cancelling it ends the run.
TEST_F(Desktop, CancelDuringBootstrapEndsTheLaunchCleanly) {
  daemonSwitches("--bootstrap-step-ms 1000\n");
  start();
  auto progress = screen->WaitWindow("Launching Vesk Browser", 20s);
  ASSERT_TRUE(progress) << log() << stderrText();
  ASSERT_TRUE(logHas("launch: Connecting to the Vesk network.", 10s));
  std::this_thread::sleep_for(1500ms);
  clickButton(*progress, "cancel-progress");
  ASSERT_TRUE(logHas("launch: Failing with error: async operation canceled", 15s)) << log();
  auto config = untitledWindow(10s, 400);
  ASSERT_TRUE(config) << "the configuration dialog follows a cancelled launch\n" << log();
  EXPECT_EQ(log().find("Failed to"), std::string::npos) << "no error for a cancel";
  // Nothing of the launch runs while the configuration dialog is up.
  std::vector<std::string> left;
  for (int i = 0; i < 50 && !(left = leftovers()).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(left, std::vector<std::string>{});
  auto cap = screen->Grab(*config);
  if (cap) (void)cap->Save("cancel-config-dialog");
  screen->RequestClose(config->id);
  EXPECT_EQ(waitExit(20s), 0) << log();
  EXPECT_EQ(runtimeLeftovers(), std::vector<std::string>{});
}

// A daemon that dies during its bootstrap: an error box with the daemon's
// message, then the configuration dialog.
TEST_F(Desktop, DaemonCrashShowsItsMessage) {
  daemonSwitches("--bootstrap-step-ms 50 --crash-at 40\n");
  start();
  ASSERT_TRUE(logHas("launch: Failing with error: ", 60s)) << log() << stderrText();
  auto box = untitledWindow(10s);
  ASSERT_TRUE(box) << log();
  std::this_thread::sleep_for(300ms);
  auto cap = screen->Grab(*box);
  ASSERT_TRUE(cap);
  (void)cap->Save("crash-error-box");
  EXPECT_GT(cap->CountOther(box->x, box->y, box->width, box->height - 50, Rgb{246, 245, 244}, 60), 200)
      << "the box shows a text";
  // The daemon's own message is what the launch failed with.
  std::string l = log();
  auto at = l.find("launch: Failing with error: ");
  ASSERT_NE(at, std::string::npos);
  std::string reason = l.substr(at, l.find('\n', at) - at);
  EXPECT_EQ(reason, "launch: Failing with error: vesk process appears to have crashed.");
  clickButton(*box, "crash-error-box-ok");
  auto config = untitledWindow(10s, 400);
  ASSERT_TRUE(config) << windows() << log();
  screen->RequestClose(config->id);
  EXPECT_EQ(waitExit(20s), 0) << log();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A bundle of the discontinued hardened channel: the launcher asks before
// it replaces it. Declined, the run ends; confirmed, the install dialog
// follows (closing it ends the run too).
TEST_F(Desktop, HardenedBundleIsReplacedOnlyWhenTheUserAgrees) {
  ASSERT_TRUE(WriteFileAtomic(installed->data + "/manifest.json",
                              R"({"version":"8.0","architecture":"linux64","channel":"hardened","locale":"en-US"})",
                              0600));
  for (bool agree : {false, true}) {
    SCOPED_TRACE(agree ? "agreed" : "declined");
    start();
    auto box = untitledWindow(20s);
    ASSERT_TRUE(box) << log() << stderrText();
    clickButton(*box, agree ? "hardened-question-ok" : "hardened-question-cancel", agree);
    if (agree) {
      ASSERT_TRUE(logHas("ui: User confirmed `hardened` bundle overwrite", 10s)) << log();
      auto install = screen->WaitWindow("Cloistra Installation", 10s);
      ASSERT_TRUE(install) << windows() << log();
      std::this_thread::sleep_for(300ms);
      if (auto cap = screen->Grab(*install)) {
        (void)cap->Save("install-dialog");
        // The logo's inner arch is drawn at the top of the dialog.
        EXPECT_GT(cap->Count(install->x, install->y, install->width, 100, kArchInner, 10), 30);
      }
      screen->RequestClose(install->id);
    } else {
      ASSERT_TRUE(logHas("ui: User denied `hardened` bundle overwrite", 10s)) << log();
    }
    EXPECT_EQ(waitExit(20s), 0) << log();
    EXPECT_NE(log().find("ui: Previous `hardened` bundle detected"), std::string::npos);
    EXPECT_TRUE(FileExists(installed->data + "/manifest.json")) << "nothing was replaced";
  }
}

// One launcher per user: a second start while one runs is refused.
TEST_F(Desktop, SecondStartIsRefusedWhileOneRuns) {
  daemonSwitches("--bootstrap-step-ms 1000\n");
  start();
  ASSERT_TRUE(screen->WaitWindow("Launching Vesk Browser", 20s)) << log();
  pid_t first = pid;
  pid = -1;
  start({"-q"});
  auto box = untitledWindow(20s);
  ASSERT_TRUE(box) << "the second start shows why it stops";
  std::this_thread::sleep_for(300ms);
  if (auto cap = screen->Grab(*box)) (void)cap->Save("second-start-refused");
  clickButton(*box, "second-start-refused-ok");
  EXPECT_EQ(waitExit(20s), 0);
  EXPECT_NE(ReadFile(home + "/launcher.log").value_or("").find("`cloistra` is already running"), std::string::npos);
  pid = first;
}

}  // namespace
}  // namespace cloistra::e2e
