// The launcher on a desktop, for the end-to-end tests that drive the real
// `cloistra-testdeploy`: a fresh home with the full stand-in bundle
// installed and configured, a private Xvfb, a loopback web server for the
// browser's pages, and the helpers that find, photograph and click windows
// and look for what a run left behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_testing.h"
#include "core/fsutil.h"
#include "gtk/testutil/home.h"
#include "gtk/testutil/screen.h"
#include "x11/testutil/testutil.h"

namespace cloistra::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ui::testing::Capture;
using ui::testing::Geometry;
using ui::testing::InstalledHome;
using ui::testing::Rgb;
using ui::testing::Screen;
namespace fs = std::filesystem;

// The icon's inner arch, as scripts/make-artwork draws it.
inline constexpr Rgb kArchInner{36, 54, 104};

// The pages' colours, which nothing else on the screen has.
inline constexpr Rgb kPageColour{0x2e, 0x8b, 0x57};
inline constexpr Rgb kOtherPageColour{0x8b, 0x2e, 0x6b};

// A loopback web server with two pages, "/page.html" in kPageColour and
// "/other.html" in kOtherPageColour; the browser reaches it only through
// the daemon, which relays streams to loopback.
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
  std::string Url(const std::string& page = "/page.html") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, page);
  }
  // Requests of /page.html, or of `page`.
  int Requests(const std::string& page = "/page.html") const {
    return page == "/other.html" ? otherRequests_.load() : requests_.load();
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) req.append(buf, n);
      std::string body;
      if (req.starts_with("GET /page.html ")) {
        body = "<html><body style=\"background:#2e8b57;margin:0\"><h1>loopback</h1></body></html>";
        ++requests_;
      } else if (req.starts_with("GET /other.html ")) {
        body = "<html><body style=\"background:#8b2e6b;margin:0\"><h1>other</h1></body></html>";
        ++otherRequests_;
      }
      std::string resp = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n{}",
                                     body.empty() ? "404 Not Found" : "200 OK", body.size(), body);
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0}, otherRequests_{0};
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

  // Starts the launcher, behind `wrapper` (a program and its arguments
  // that runs the rest of its command line) when one is set.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {CLOISTRA_TESTDEPLOY, "-l", home + "/launcher.log"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = installed->Env(xvfb->Display());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto p = testutil::SpawnWith(args, env, {home + "/stdout", home + "/stderr"});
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

  // firefox-esr's own window, drawn: a wide top-level whose title names
  // the browser.
  std::optional<Geometry> browserWindow(std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    do {
      for (const auto& g : screen->TopLevels()) {
        std::string t = screen->Title(g.id);
        if ((t.find("Firefox") != std::string::npos || t.find("Vesk") != std::string::npos) && g.width > 200 &&
            t != "Launching Vesk Browser")
          return g;
      }
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  // The last capture of `w`, taken once `colour` covers a third of it or
  // when `limit` has passed; saved as the artefact `name`.
  Capture waitColour(const Geometry& w, Rgb colour, std::chrono::milliseconds limit, const std::string& name) const {
    Capture page;
    for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(500ms)) {
      page = screen->Grab(w).value_or(Capture{});
      if (covered(page, w, colour) || Clock::now() >= end) break;
    }
    (void)page.Save(name);
    return page;
  }
  static bool covered(const Capture& c, const Geometry& w, Rgb colour) {
    return c.Count(w.x, w.y, w.width, w.height, colour, 6) > w.width * w.height / 3;
  }

  // The processes below the launcher (pid and command name), found through
  // their parents.
  std::vector<std::pair<pid_t, std::string>> descendants() const {
    std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (parent, name)
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile(e.path().string() + "/stat").value_or("");
      auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
      pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
      all[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& [p, v] : all) {
      for (pid_t up = v.first; up > 1;) {
        if (up == pid) {
          out.emplace_back(p, v.second);
          break;
        }
        auto it = all.find(up);
        if (it == all.end()) break;
        up = it->second.first;
      }
    }
    return out;
  }
  // The one descendant named `comm` whose parent has another name (a
  // program's first process, not the helpers it forks), or -1 when there
  // is none or several.
  pid_t descendant(const std::string& comm) const {
    auto all = descendants();
    std::map<pid_t, std::string> names(all.begin(), all.end());
    pid_t found = -1;
    for (const auto& [p, name] : all) {
      if (name != comm) continue;
      std::string stat = ReadFile(fmt::format("/proc/{}/stat", p)).value_or("");
      auto close = stat.rfind(')');
      pid_t parent = close == std::string::npos ? 0 : static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
      if (names.count(parent) && names[parent] == comm) continue;
      if (found > 0) return -1;
      found = p;
    }
    return found;
  }
  // descendant(), waiting up to `limit` for it to be there.
  pid_t waitDescendant(const std::string& comm, std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    pid_t p = descendant(comm);
    for (; p < 0 && Clock::now() < deadline; p = descendant(comm)) std::this_thread::sleep_for(100ms);
    return p;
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
  std::vector<std::string> wrapper;   // see start()
  std::vector<std::string> extraEnv;  // NAME=VALUE entries added to the launcher's environment
};

}  // namespace cloistra::e2e
