// Browser container start: from calling RunVeskBrowser (built and started
// as a launch does: host probing, library closure, filter, X11 surrogate)
// to the browser's exec, against bwrap started by hand with the same option
// block, the same files and the same compiled filter. The "browser" is a
// copy of /bin/echo, whose first output byte marks its exec. Rounds
// alternate; prints both medians and the median of the per-round ratios.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bwrap_by_hand.h"
#include "containers/browser.h"
#include "core/chan.h"
#include "core/fsutil.h"
#include "sandbox/fdio.h"
#include "sandbox/seccomp.h"
#include "x11/testutil/testutil.h"

namespace {

using namespace cloistra;
using bench::Median;
using bench::Ms;
namespace fs = std::filesystem;

constexpr int kRounds = 21;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}

UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) std::abort();
  return fd;
}

// Signals the first byte of the container's output: the browser has exec'd.
class FirstByte final : public sandbox::OutputSink {
 public:
  size_t Write(std::string_view b) override {
    if (!b.empty()) seen.TrySend(Clock::now());
    return b.size();
  }
  Chan<Clock::time_point> seen{1};
};

// bwrap by hand with the plan's command line, descriptors and filter;
// returns the time to the first byte of the program's output.
double byHand(const sandbox::bwrapPlan& p, const std::string& filter) {
  auto start = Clock::now();
  auto out = *sandbox::MakePipe();
  bench::HandStarted h = bench::StartByHand(p, filter, out.second.get());
  out.second.reset();
  char c;
  if (::read(out.first.get(), &c, 1) != 1) std::abort();
  double t = Ms(Clock::now() - start);
  waitpid(h.pid, nullptr, 0);
  return t;
}

}  // namespace

int main() {
  // A desktop has clients all the time; an Xvfb without any would reset
  // itself between two launches and slow the next one down.
  auto xvfb = x11::testing::Xvfb::Start({"-noreset"});
  if (!xvfb) {
    std::fprintf(stderr, "%s\n", xvfb.error().What().c_str());
    return 1;
  }
  std::string root = (fs::temp_directory_path() / fmt::format("browser-start-bench-{}", ::getpid())).string();
  fs::create_directories(root + "/run");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("DISPLAY", (*xvfb)->Display().c_str(), 1);
  auto cfg = config::New("bench");
  if (!cfg) return 1;
  if (!MkdirAll((*cfg)->RuntimeDir, 0700)) return 1;
  const std::string B = JoinPath((*cfg)->BundleInstallDir, "Browser");
  const std::string P = JoinPath(B, "VeskBrowser/Data/Browser/profile.default");
  fs::create_directories(JoinPath(B, "VeskBrowser/Vesk"));
  fs::copy_file("/bin/echo", JoinPath(B, "firefox"));
  put(JoinPath(B, "VeskBrowser/Data/fontconfig/fonts.conf"), "<fontconfig/>\n");
  put(JoinPath(P, "preferences/vesk.js"), "pref(\"a\", 1);\n");
  for (const char* pkg : containers::kBrowserExtensions) put(JoinPath(P, std::string("extensions/") + pkg), "PK");
  containers::surrogateSockets sockets{root + "/control", root + "/socks"};
  UniqueFd ctrl = listenAt(sockets.control), socks = listenAt(sockets.socks);
  // What the by-hand side binds in the X11 surrogate's place.
  UniqueFd x11Stand = listenAt(root + "/x11-stand-in");

  // The by-hand side's plan and filter, made once, outside its timing.
  sandbox::bwrapPlan plan;
  {
    auto launch = containers::prepareVeskBrowser(**cfg, nullptr, sockets);
    if (!launch) {
      std::fprintf(stderr, "%s\n", launch.error().What().c_str());
      return 1;
    }
    plan = *launch->r.plan();
    for (auto& o : plan.options) {
      if (o == JoinPath((*cfg)->RuntimeDir, "xorg")) o = root + "/x11-stand-in";
    }
  }
  std::string filter;
  {
    auto [r, w] = *sandbox::MakePipe();
    std::thread t([&, rd = r.get()] {
      char buf[65536];
      for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) filter.append(buf, size_t(n));
    });
    if (!sandbox::installVeskBrowserSeccompProfile(w.release())) return 1;
    t.join();
  }

  std::vector<double> ours, hand, ratios;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    auto launch = containers::prepareVeskBrowser(**cfg, nullptr, sockets);
    if (!launch) {
      std::fprintf(stderr, "%s\n", launch.error().What().c_str());
      return 1;
    }
    auto sink = std::make_shared<FirstByte>();
    launch->r.stdoutSink = launch->r.stderrSink = sink;
    auto proc = containers::startVeskBrowser(std::move(*launch));
    if (!proc) {
      std::fprintf(stderr, "%s\n", proc.error().What().c_str());
      return 1;
    }
    auto seen = sink->seen.RecvFor(std::chrono::seconds(10));
    if (!seen) return 1;
    double o = Ms(*seen - start);
    (void)(*proc)->Wait();
    double h = byHand(plan, filter);
    ours.push_back(o);
    hand.push_back(h);
    ratios.push_back(o / h);
  }
  std::printf("browser container start to exec: RunVeskBrowser %.2f ms, bwrap by hand %.2f ms (medians of %d), "
              "median ratio %.3f (goal <= 1.1)\n",
              Median(ours), Median(hand), kRounds, Median(ratios));
  fs::remove_all(root);
  return 0;
}
