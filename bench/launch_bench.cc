// The launcher's own share of a start, in one run with alternating rounds:
//  whole:  `cloistra-testdeploy` started in a home with the stand-in bundle,
//          until the browser's first drawn frame on the display;
//  parts:  the same two steps, each alone in a process of its own
//          (cloistra-diag): the daemon container started and bootstrapped
//          until its surrogates serve, then the browser container started
//          against it until its first drawn frame.
// Prints the medians of the three figures and of the per-round ratio
// whole / (daemon + browser), and the launcher's resident memory while the
// browser runs (largest sample).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/child_testing.h"
#include "core/fsutil.h"
#include "gtk/testutil/home.h"
#include "gtk/testutil/screen.h"
#include "x11/testutil/testutil.h"

extern char** environ;

namespace {

using namespace cloistra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using ui::testing::Screen;

constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "launch_bench: %s\n", what.c_str());
  std::exit(1);
}

// The browser's window once it shows more than a blank face: a quarter of
// it drawn in something other than black or white.
std::optional<ui::testing::Geometry> firstFrame(const Screen& s, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    for (const auto& g : s.TopLevels()) {
      if (g.width < 200 || g.height < 200) continue;
      std::string t = s.Title(g.id);
      if (t.find("Firefox") == std::string::npos && t.find("Vesk") == std::string::npos) continue;
      if (t == "Launching Vesk Browser") continue;
      auto cap = s.Grab(g);
      if (!cap) continue;
      int drawn = cap->CountOther(g.x, g.y, g.width, g.height, {0, 0, 0}, 4) -
                  cap->Count(g.x, g.y, g.width, g.height, {255, 255, 255}, 4);
      if (drawn > g.width * g.height / 50) return g;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

long rssKiB(pid_t pid) {
  auto st = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!st) return 0;
  auto at = st->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(st->substr(at + 6));
}

struct Whole {
  double seconds;
  long rss;
};

Whole runWhole(const ui::testing::InstalledHome& home, const Screen& s, const std::string& display) {
  const testutil::SpawnOptions quiet("", "/dev/null");
  auto t0 = Clock::now();
  auto spawned = testutil::SpawnWith({CLOISTRA_TESTDEPLOY, "-q"}, home.Env(display), quiet);
  if (!spawned) die("cannot start the launcher");
  const pid_t pid = *spawned;
  auto win = firstFrame(s, t0 + 120s);
  double took = Seconds(Clock::now() - t0).count();
  if (!win) die("the launcher's browser drew nothing");
  long rss = 0;
  for (int i = 0; i < 20; ++i) {
    rss = std::max(rss, rssKiB(pid));
    std::this_thread::sleep_for(100ms);
  }
  s.RequestClose(win->id);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("the launcher did not end with 0");
  return {took, rss};
}

struct Parts {
  double daemon, browser;
};

// A child with its standard output on a pipe, read line by line.
struct Child {
  pid_t pid = 0;
  int out = -1;
  std::string pending;
  Child(std::vector<std::string> args, const std::vector<std::string>& env) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& x : e) envp.push_back(x.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out = p[0];
  }
  // Reads until a line starting with `prefix`; false at the end of output.
  bool lineStarting(const std::string& prefix) {
    char buf[4096];
    for (;;) {
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.starts_with(prefix)) return true;
      }
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  int wait() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(out);
    return st;
  }
};

// Each part alone, in the process it runs in when used by itself:
// `cloistra-diag daemon` until its surrogates are up, then `cloistra-diag
// browser` against it until the browser's first drawn frame.
Parts runParts(const ui::testing::InstalledHome& home, const Screen& s, const std::string& display) {
  auto env = home.Env(display);
  auto t0 = Clock::now();
  Child daemon({CLOISTRA_DIAG, "daemon"}, env);
  if (!daemon.lineStarting("control: ")) die("cloistra-diag daemon did not bootstrap");
  auto t1 = Clock::now();
  Child browser({CLOISTRA_DIAG, "browser"}, env);
  auto win = firstFrame(s, t1 + 120s);
  auto t2 = Clock::now();
  if (!win) die("the browser drew nothing");
  // Closed like the launcher's browser, so its profile is left unlocked.
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 0) s.RequestClose(win->id);
    if (::waitpid(browser.pid, nullptr, WNOHANG) == browser.pid) {
      browser.pid = -1;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  if (browser.pid > 0) {
    ::kill(browser.pid, SIGTERM);
    browser.wait();
  }
  ::kill(daemon.pid, SIGTERM);
  daemon.wait();
  return {Seconds(t1 - t0).count(), Seconds(t2 - t1).count()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (::geteuid() == 0) die("cloistra refuses root: run this as a normal user (scripts/run-as-test-user)");
  auto x = x11::testing::Xvfb::Start({"-screen", "0", "1280x1024x24"});
  if (!x) die(x.error().What());
  auto home = ui::testing::InstalledHome::Make();
  if (!home) die(home.error().What());
  auto s = Screen::Open((*x)->Display());
  if (!s) die(s.error().What());

  std::vector<double> whole, daemon, browser, ratio;
  long rss = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which side goes first, so warm caches favour neither.
    Whole w{};
    Parts p{};
    if (round % 2 == 0) {
      w = runWhole(**home, **s, (*x)->Display());
      p = runParts(**home, **s, (*x)->Display());
    } else {
      p = runParts(**home, **s, (*x)->Display());
      w = runWhole(**home, **s, (*x)->Display());
    }
    whole.push_back(w.seconds);
    daemon.push_back(p.daemon);
    browser.push_back(p.browser);
    ratio.push_back(w.seconds / (p.daemon + p.browser));
    rss = std::max(rss, w.rss);
    std::fprintf(stderr, "round %d: whole %.3f s, daemon %.3f s, browser %.3f s\n", round, w.seconds, p.daemon,
                 p.browser);
  }
  std::printf("launch: cloistra start to first frame %.3f s; daemon bootstrap alone %.3f s; browser container to "
              "first frame alone %.3f s\n",
              median(whole), median(daemon), median(browser));
  std::printf("launch: ratio whole / (daemon + browser) = %.3f (median of %d alternating rounds; target <= 1.15)\n",
              median(ratio), kRounds);
  std::printf("launch: launcher resident memory while the browser runs: %.1f MB (target <= 40 MB)\n", rss / 1024.0);
  return 0;
}
