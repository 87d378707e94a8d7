// cloistra-demo: the launcher's main job, end to end, on this machine. The
// local mirror serves the signed stand-in release (Debian's firefox-esr as
// the bundle's browser, the test daemon as its daemon), a loopback web
// server serves one page, and the real launcher of the test deployment runs
// with a fresh home against them: install dialog, install, first-launch
// configuration, launch, and the browser in its container showing the page
// through the daemon.
//
// With --display the launcher runs on that display for the user to use and
// this waits for it to end. Without it, everything runs on a private Xvfb:
// the dialogs are clicked here, the page address is typed into the browser,
// and a screenshot and a report of each step with its time and the checks
// of the browser's container are written into the output directory. The
// exit status is 0 only when every step and check passed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil.h"
#include "gtk/testutil/screen.h"
#include "mirror.h"
#include "page_server.h"
#include "x11/testutil/testutil.h"

extern char** environ;

namespace cloistra::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ui::testing::Capture;
using ui::testing::Geometry;
using ui::testing::Rgb;
using ui::testing::Screen;

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

const Rgb kPageColour{PageServer::kRed, PageServer::kGreen, PageServer::kBlue};

// One line per step and check, on the terminal as it happens and in the
// report at the end.
class Report {
 public:
  explicit Report(std::string header) : start_(Clock::now()) {
    std::fputs((header + "\n").c_str(), stdout);
    lines_.push_back(std::move(header));
    lines_.push_back("(outcome, seconds since the start, seconds the step took, step: what happened)");
    std::fflush(stdout);
  }

  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // A progress line that is not a step of its own.
  void Say(const std::string& text) const {
    std::fputs(fmt::format("[{:6.1f}s] {}\n", Elapsed(), text).c_str(), stdout);
    std::fflush(stdout);
  }

  // A step that began at `began` (seconds since the start).
  void Step(bool ok, double began, const std::string& name, const std::string& detail) {
    double now = Elapsed();
    std::string line = fmt::format("{:<5} {:6.1f}s {:6.1f}s  {}: {}", ok ? "ok" : "FAIL", now, now - began, name, detail);
    if (!ok) failed_ = true;
    lines_.push_back(line);
    Say(fmt::format("{} {}: {}", ok ? "ok  " : "FAIL", name, detail));
  }

  void Check(bool ok, const std::string& name, const std::string& detail) {
    if (!ok) failed_ = true;
    lines_.push_back(fmt::format("{:<5} check  {}: {}", ok ? "ok" : "FAIL", name, detail));
    Say(fmt::format("{} check {}: {}", ok ? "ok  " : "FAIL", name, detail));
  }

  bool Failed() const { return failed_; }

  Status Write(const std::string& path, const std::string& result) {
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    text += fmt::format("result: {} after {:.1f}s\n", result, Elapsed());
    return WriteFileAtomic(path, text, 0644);
  }

 private:
  Clock::time_point start_;
  std::vector<std::string> lines_;
  bool failed_ = false;
};

// The launcher as a child, its log followed line by line.
class Launcher {
 public:
  ~Launcher() { Stop(); }

  Status Start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
    log_ = out + "/launcher.log";
    std::error_code ec;
    fs::remove(log_, ec);
    std::vector<std::string> a = args;
    a.insert(a.begin() + 1, {"-l", log_});
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string o = out + "/launcher.stdout", r = out + "/launcher.stderr";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, r.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return Fail(Errorf("start {}: {}", a[0], std::strerror(rc)));
    }
    return {};
  }

  pid_t Pid() const { return pid_; }

  // The exit status once the launcher has ended.
  std::optional<int> Exited() {
    if (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return status_;
  }

  // Lines the log gained since the last call.
  std::vector<std::string> NewLines() {
    std::vector<std::string> out;
    std::string all = ReadFile(log_).value_or("");
    if (all.size() <= read_) return out;
    std::size_t end = all.rfind('\n');
    if (end == std::string::npos || end < read_) return out;
    std::string chunk = all.substr(read_, end + 1 - read_);
    read_ = end + 1;
    for (std::size_t i = 0, j; (j = chunk.find('\n', i)) != std::string::npos; i = j + 1)
      out.push_back(chunk.substr(i, j - i));
    text_ += chunk;
    return out;
  }

  const std::string& Log() const { return text_; }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && !Exited(); ++i) std::this_thread::sleep_for(100ms);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_, text_;
  std::size_t read_ = 0;
};

// /proc/PID/status field NAME, e.g. "Seccomp".
std::string StatusField(pid_t pid, const std::string& name) {
  std::string s = ReadFile(fmt::format("/proc/{}/status", pid)).value_or("");
  auto at = s.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  std::string v = s.substr(at, s.find('\n', at) - at);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

std::string Namespace(const std::string& pid, const std::string& kind) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/ns/" + kind, ec).string();
}

// The launcher's descendants named `comm`, nearest first.
std::vector<pid_t> Descendants(pid_t root, const std::string& comm) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(n);
    std::string pp = StatusField(pid, "PPid");
    if (pp.empty()) continue;
    parent[pid] = std::stoi(pp);
    std::string c = ReadFile("/proc/" + n + "/comm").value_or("");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    name[pid] = c;
  }
  std::vector<std::pair<int, pid_t>> found;
  for (const auto& [pid, c] : name) {
    if (c != comm) continue;
    int depth = 0;
    for (pid_t p = pid; p > 1 && depth < 64; p = parent.contains(p) ? parent[p] : 0, ++depth)
      if (p == root) {
        found.push_back({depth, pid});
        break;
      }
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

struct Options {
  std::string display;  // the user's display; empty: a private Xvfb
  std::string out = CLOISTRA_DEMO_OUT;
  bool keepHome = false;
};

class Demo {
 public:
  explicit Demo(Options o)
      : opts_(std::move(o)),
        report_(fmt::format("cloistra demo, {} ({})", nowUtc(),
                            opts_.display.empty() ? "headless, on a private Xvfb" : "on display " + opts_.display)) {}

  ~Demo() {
    launcher_.Stop();
    if (!home_.empty() && !opts_.keepHome) {
      std::error_code ec;
      fs::remove_all(home_, ec);
    }
  }

  int Run() {
    bool ok = run();
    std::string result = gStop ? "interrupted" : ok && !report_.Failed() ? "ok" : "FAILED";
    launcher_.Stop();
    follow();
    if (auto w = report_.Write(opts_.out + "/report.txt", result); !w)
      report_.Say("cannot write the report: " + w.error().What());
    report_.Say(fmt::format("{}: report in {}/report.txt, launcher log in {}/launcher.log", result, opts_.out,
                            opts_.out));
    if (gStop) return 130;
    return result == "ok" ? 0 : 1;
  }

 private:
  static std::string nowUtc() {
    std::time_t t = std::time(nullptr);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
    return buf;
  }

  bool headless() const { return opts_.display.empty(); }

  // Prints the launcher's new log lines; every 15 s without one, says what
  // is awaited.
  void follow(const std::string& awaiting = "") {
    for (const auto& l : launcher_.NewLines()) {
      report_.Say("  launcher | " + l);
      lastOutput_ = Clock::now();
    }
    if (!awaiting.empty() && Clock::now() - lastOutput_ > 15s) {
      report_.Say("  waiting for " + awaiting);
      lastOutput_ = Clock::now();
    }
  }

  // Polls `done` while following the log. Fails on a timeout (none when
  // `limit` is zero), a stop signal, the launcher's end (unless awaited),
  // or a log line containing `failure`.
  Result<bool> waitFor(const std::string& what, const std::function<bool()>& done, Clock::duration limit,
                       const std::string& failure = "", bool launcherMayEnd = false) {
    auto deadline = Clock::now() + limit;
    lastOutput_ = Clock::now();
    for (;;) {
      follow(what);
      if (done()) return true;
      if (gStop) return Fail(Error("interrupted"));
      if (!failure.empty()) {
        auto at = launcher_.Log().find(failure);
        if (at != std::string::npos)
          return Fail(Error(launcher_.Log().substr(at, launcher_.Log().find('\n', at) - at)));
      }
      if (!launcherMayEnd && launcher_.Exited())
        return Fail(Errorf("the launcher ended with status {} while waiting for {}{}", *launcher_.Exited(), what,
                           lastLines()));
      if (limit != Clock::duration::zero() && Clock::now() > deadline)
        return Fail(Errorf("no {} within {}s", what, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      std::this_thread::sleep_for(100ms);
    }
  }

  // Whether the log has `needle` after the line holding `marker`.
  bool logAfter(const std::string& marker, const std::string& needle) const {
    auto at = launcher_.Log().find(marker);
    return at != std::string::npos && launcher_.Log().find(needle, at + marker.size()) != std::string::npos;
  }

  std::string lastLines() const {
    std::string err = ReadFile(opts_.out + "/launcher.stderr").value_or("");
    if (err.size() > 2000) err = err.substr(err.size() - 2000);
    return err.empty() ? "" : "; its standard error:\n" + err;
  }

  // Runs `body` as one step of the report.
  bool step(const std::string& name, const std::function<Result<std::string>()>& body) {
    double began = report_.Elapsed();
    report_.Say(name + "...");
    auto r = body();
    report_.Step(bool(r), began, name, r ? *r : r.error().What());
    return bool(r);
  }

  std::optional<Geometry> untitledWindow() const {
    for (const auto& g : screen_->TopLevels()) {
      std::string t = screen_->Title(g.id);
      if ((t.empty() || t == "cloistra-testdeploy") && g.width >= 400) return g;
    }
    return std::nullopt;
  }

  std::optional<Geometry> browserWindow() const {
    for (const auto& g : screen_->TopLevels()) {
      std::string t = screen_->Title(g.id);
      if (g.width <= 200 || t == "Launching Vesk Browser" || t == "Installing Vesk Browser") continue;
      if (t.find("Firefox") != std::string::npos || t.find("Vesk") != std::string::npos ||
          t.find("cloistra demo") != std::string::npos)
        return g;
    }
    return std::nullopt;
  }

  // Captures `w` into the output directory and clicks its last (rightmost)
  // button.
  Result<std::string> clickOk(const Geometry& w, const std::string& png) {
    std::this_thread::sleep_for(500ms);
    auto cap = TRY(screen_->Grab(w));
    TRY(cap.SaveAs(opts_.out + "/" + png));
    // OK is the last of the buttons along the bottom edge; the strip is
    // narrowed first to leave out the borders of what sits above them.
    std::vector<std::pair<int, int>> buttons;
    for (int strip : {45, 60})
      if (buttons.empty()) buttons = cap.ButtonsIn(w.x, w.y + w.height - strip, w.width, strip);
    if (buttons.empty()) return Fail(Errorf("no button found in the dialog (see {})", png));
    auto at = buttons.back();
    TRY(ui::testing::Click(display_, at.first, at.second));
    return fmt::format("OK clicked at {},{} (dialog in {})", at.first, at.second, png);
  }

  bool run() {
    ::mkdir(opts_.out.c_str(), 0755);
    if (!step("display", [&] { return startDisplay(); })) return false;
    if (!step("mirror", [&]() -> Result<std::string> {
          // Mirrors on the same ports take turns machine-wide: another
          // run's is waited for, and said so.
          auto started = std::async(std::launch::async, [] {
            return fixtures::Mirror::Start(fixtures::MirrorOptions::Serving(CLOISTRA_TEST_FULL_RELEASE_DOCROOT));
          });
          while (started.wait_for(15s) != std::future_status::ready)
            report_.Say("  waiting for the mirror's ports, held by another run of the mirror");
          mirror_ = TRY(started.get());
          return fmt::format("nginx serving the signed stand-in release ({}) at {}", CLOISTRA_TEST_FULL_RELEASE_DOCROOT,
                             mirror_->HTTPSURL("/"));
        }))
      return false;
    if (!step("page", [&]() -> Result<std::string> {
          page_ = TRY(PageServer::Start());
          return "one green page at " + page_->Url();
        }))
      return false;
    if (!step("launcher", [&] { return startLauncher(); })) return false;

    if (!step("install dialog", [&]() -> Result<std::string> {
          if (!headless()) {
            report_.Say("  the install dialog is on your display: choose OK to install from the local mirror");
            TRY(waitFor("the install to start", [&] { return launcher_.Log().find("install: ") != std::string::npos; },
                        {}, "Failed to install"));
            return std::string("OK chosen");
          }
          std::optional<Geometry> w;
          TRY(waitFor("the install dialog", [&] { return bool(w = screen_->WaitWindow("Cloistra Installation", 0ms)); },
                      60s));
          return clickOk(*w, "install-dialog.png");
        }))
      return false;
    if (!step("install", [&]() -> Result<std::string> {
          TRY(waitFor("the install", [&] { return launcher_.Log().find("install: Complete.") != std::string::npos; }, 900s,
                      "install: Failing with error"));
          return "bundle downloaded from the mirror, its signature checked, unpacked";
        }))
      return false;
    if (!step("configuration dialog", [&]() -> Result<std::string> {
          if (!headless()) {
            report_.Say("  the configuration dialog is on your display: choose OK to launch");
            TRY(waitFor("the launch to start", [&] { return logAfter("install: Complete.", "launch: "); }, {}));
            return std::string("OK chosen");
          }
          std::optional<Geometry> w;
          TRY(waitFor("the configuration dialog", [&] { return bool(w = untitledWindow()); }, 60s));
          return clickOk(*w, "config-dialog.png");
        }))
      return false;
    if (!step("launch", [&]() -> Result<std::string> {
          TRY(waitFor("the daemon's bootstrap and the browser's container",
                      [&] { return launcher_.Log().find("launch: Complete.") != std::string::npos; }, 300s,
                      "launch: Failing with error"));
          return "daemon bootstrapped in its container, surrogates up, browser container started";
        }))
      return false;
    if (!step("browser window", [&]() -> Result<std::string> {
          if (!headless()) return std::string("on your display");
          TRY(waitFor("firefox-esr's window", [&] { return bool(browser_ = browserWindow()); }, 180s));
          return fmt::format("\"{}\" {}x{}", screen_->Title(browser_->id), browser_->width, browser_->height);
        }))
      return false;
    if (!step("page shown", [&] { return showPage(); })) return false;
    checks();
    if (headless()) {
      return step("browser closed", [&]() -> Result<std::string> {
        // A browser still busy with the page may let the first request
        // pass; it is asked again.
        auto next = Clock::now();
        TRY(waitFor(
            "the launcher to end",
            [&] {
              if (launcher_.Exited()) return true;
              if (Clock::now() >= next) {
                if (auto b = browserWindow()) screen_->RequestClose(b->id);
                next = Clock::now() + 5s;
              }
              return false;
            },
            60s, "", true));
        int st = *launcher_.Exited();
        if (st != 0) return Fail(Errorf("the launcher ended with status {}{}", st, lastLines()));
        return std::string("window closed, the launcher ended with status 0");
      });
    }
    return step("browser closed", [&]() -> Result<std::string> {
      report_.Say("  the browser is yours: close its window to end the demo (or press Ctrl-C here)");
      TRY(waitFor("the browser to be closed", [&] { return bool(launcher_.Exited()); }, {}, "", true));
      int st = *launcher_.Exited();
      if (st != 0) return Fail(Errorf("the launcher ended with status {}", st));
      return std::string("the launcher ended with status 0");
    });
  }

  Result<std::string> startDisplay() {
    if (headless()) {
      xvfb_ = TRY(x11::testing::Xvfb::Start({"-screen", "0", "1280x800x24"}));
      display_ = xvfb_->Display();
    } else {
      display_ = opts_.display;
    }
    screen_ = TRY(Screen::Open(display_));
    return headless() ? fmt::format("Xvfb on {} (1280x800)", display_) : "your display " + display_;
  }

  Result<std::string> startLauncher() {
    char tmpl[] = "/tmp/cloistra-demo-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(ErrnoError("mkdtemp"));
    home_ = tmpl;
    TRY(MkdirAll(home_ + "/run", 0700));
    std::vector<std::string> env = {"HOME=" + home_,
                                    "XDG_RUNTIME_DIR=" + home_ + "/run",
                                    "DISPLAY=" + display_,
                                    "PATH=/usr/bin:/bin",
                                    // The mirror's certificate is from the test CA; the
                                    // deployment's pins name its key.
                                    "SSL_CERT_FILE=" + fixtures::TestPKI::CA(),
                                    "NO_AT_BRIDGE=1",
                                    "GSETTINGS_BACKEND=memory"};
    if (!headless())
      if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
    TRY(launcher_.Start({CLOISTRA_TESTDEPLOY}, env, opts_.out));
    return fmt::format("{} (pid {}) with the fresh home {}", CLOISTRA_TESTDEPLOY, launcher_.Pid(), home_);
  }

  // Focuses the browser with `focus` (xdotool's words), then types `url`
  // into its address bar as a user would: ctrl+l, the address, Return.
  // "type" takes every word after it as text, so each part is a call.
  Status typeAddress(const std::string& url, std::vector<std::string> focus) const {
    focus.insert(focus.end(), {"key", "--clearmodifiers", "ctrl+l", "sleep", "0.3"});
    TRY(ui::testing::Xdotool(display_, focus));
    TRY(ui::testing::Xdotool(display_, {"type", "--delay", "30", url}));
    return ui::testing::Xdotool(display_, {"key", "Return"});
  }

  Result<std::string> showPage() {
    const std::string url = page_->Url();
    if (!headless()) {
      // On a desktop the window manager decides about focus: the address
      // is typed once the browser's window is active, else left to the
      // user.
      auto typed = typeAddress(url, {"search", "--sync", "--onlyvisible", "--class", "Vesk Browser", "windowactivate",
                                     "--sync"});
      // Without a window manager nothing activates windows: focus it.
      if (!typed)
        typed = typeAddress(url, {"search", "--sync", "--onlyvisible", "--class", "Vesk Browser", "windowfocus",
                                  "--sync"});
      report_.Say(typed ? "  typed " + url + " into the browser"
                        : "  open " + url + " in the browser: the page comes from this machine through the daemon");
      TRY(waitFor("the page to be requested", [&] { return page_->PageRequests() > 0; }, {}, "", false));
      return fmt::format("{} requested {} time(s) through the daemon", url, page_->PageRequests());
    }
    const Geometry b = *browser_;
    // The browser may still be starting when it first shows its window;
    // the address is typed again until the page is there.
    Clock::time_point nextTry = Clock::now();
    int tries = 0, drawn = 0;
    Status typed;
    auto shown = waitFor(
        "the page in the browser",
        [&] {
          if (Clock::now() >= nextTry) {
            ++tries;
            typed = typeAddress(url, {"mousemove", "--sync", std::to_string(b.x + b.width / 2),
                                      std::to_string(b.y + b.height / 2), "windowfocus", "--sync",
                                      std::to_string(b.id)});
            if (typed) report_.Say(fmt::format("  typed {} into the browser (ctrl+l, the address, Return)", url));
            nextTry = Clock::now() + 25s;
          }
          auto cap = screen_->Grab(b);
          if (!cap) return false;
          drawn = cap->Count(b.x, b.y, b.width, b.height, kPageColour, 6);
          return drawn > b.width * b.height / 4;
        },
        120s);
    if (!shown || !typed) {
      // What the screen showed instead.
      if (auto cap = screen_->Grab(0, 0, 1280, 800)) (void)cap->SaveAs(opts_.out + "/browser.png");
      return Fail(Errorf("{} (the screen is in browser.png)", !typed ? typed.error().What() : shown.error().What()));
    }
    std::this_thread::sleep_for(500ms);
    auto cap = TRY(screen_->Grab(0, 0, 1280, 800));
    TRY(cap.SaveAs(opts_.out + "/browser.png"));
    drawn = cap.Count(b.x, b.y, b.width, b.height, kPageColour, 6);
    return fmt::format("{}: {} of the window's {} pixels in the page's colour #{:02x}{:02x}{:02x}, {} request(s) at "
                       "the page server, screenshot browser.png",
                       url, drawn, b.width * b.height, kPageColour.r, kPageColour.g, kPageColour.b,
                       page_->PageRequests());
  }

  // What the browser's and the daemon's containers are, seen from here.
  void checks() {
    std::vector<pid_t> browsers = Descendants(launcher_.Pid(), "firefox");
    report_.Check(!browsers.empty(), "browser process",
                  browsers.empty() ? "no firefox process under the launcher"
                                   : fmt::format("firefox pid {} under the launcher", browsers.front()));
    if (!browsers.empty()) {
      pid_t b = browsers.front();
      std::string seccomp = StatusField(b, "Seccomp");
      report_.Check(seccomp == "2", "browser seccomp", fmt::format("Seccomp: {} (2 is a filter)", seccomp));
      std::string nnp = StatusField(b, "NoNewPrivs");
      report_.Check(nnp == "1", "browser no_new_privs", "NoNewPrivs: " + nnp);
      for (const char* kind : {"net", "pid", "mnt", "uts", "ipc", "user"}) {
        std::string inside = Namespace(std::to_string(b), kind), host = Namespace("self", kind);
        report_.Check(!inside.empty() && inside != host, fmt::format("browser {} namespace", kind),
                      fmt::format("{} (this host's: {})", inside, host));
      }
    }
    std::vector<pid_t> daemons = Descendants(launcher_.Pid(), "vesk");
    report_.Check(!daemons.empty(), "daemon process",
                  daemons.empty() ? "no vesk process under the launcher"
                                  : fmt::format("vesk pid {} under the launcher", daemons.front()));
    if (!daemons.empty()) {
      std::string seccomp = StatusField(daemons.front(), "Seccomp");
      report_.Check(seccomp == "2", "daemon seccomp", fmt::format("Seccomp: {}", seccomp));
      std::string inside = Namespace(std::to_string(daemons.front()), "pid"), host = Namespace("self", "pid");
      report_.Check(inside != host, "daemon pid namespace", fmt::format("{} (this host's: {})", inside, host));
    }
    // The browser's proxy extension sends one password; the launcher's
    // SOCKS surrogate appends the isolation tag before the daemon sees it.
    follow();
    const std::string& log = launcher_.Log();
    const std::string stream = "for SOCKS user \"127.0.0.1\" with password \"vesk-stand-in:cloistra:";
    auto at = log.find(stream);
    report_.Check(at != std::string::npos, "daemon stream",
                  at == std::string::npos
                      ? "no stream to the page with the tagged password in the daemon's log"
                      : log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1));
  }

  Options opts_;
  Report report_;
  Launcher launcher_;
  std::unique_ptr<x11::testing::Xvfb> xvfb_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<fixtures::Mirror> mirror_;
  std::unique_ptr<PageServer> page_;
  std::optional<Geometry> browser_;
  std::string display_, home_;
  Clock::time_point lastOutput_ = Clock::now();
};

int usage() {
  std::fputs(
      "usage: cloistra-demo [--display DISPLAY] [--out DIR] [--keep-home]\n"
      "Runs the launcher's main job against a local mirror: on DISPLAY for you to use, or headless on a\n"
      "private Xvfb, writing a screenshot and report.txt into DIR (default " CLOISTRA_DEMO_OUT ").\n",
      stderr);
  return 2;
}

}  // namespace
}  // namespace cloistra::demo

int main(int argc, char** argv) {
  using namespace cloistra::demo;
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--display" && i + 1 < argc) {
      o.display = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      o.out = argv[++i];
    } else if (a == "--keep-home") {
      o.keepHome = true;
    } else {
      return usage();
    }
  }
  if (::geteuid() == 0) {
    std::fputs("cloistra-demo: the launcher refuses to run as root; scripts/demo runs this as an unprivileged user\n",
               stderr);
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  return Demo(std::move(o)).Run();
}
