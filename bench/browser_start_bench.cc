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

#include "containers/browser.h"
#include "core/chan.h"
#include "core/fsutil.h"
#include "sandbox/fdio.h"
#include "sandbox/seccomp.h"
#include "x11/testutil/testutil.h"

namespace {

using namespace cloistra;
namespace fs = std::filesystem;

constexpr int kRounds = 21;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  std::vector<std::pair<UniqueFd, UniqueFd>> pipes;
  size_t n = 3 + p.fileData.size();  // options, files, filter, info
  for (size_t i = 0; i < n; ++i) pipes.push_back(std::move(*sandbox::MakePipe()));
  auto out = *sandbox::MakePipe();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.second.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, out.second.get(), 2);
  for (size_t i = 0; i < n; ++i) {
    int src = i + 1 == n ? pipes[i].second.get() : pipes[i].first.get();
    posix_spawn_file_actions_adddup2(&fa, src, int(200 + i));
  }
  for (size_t i = 0; i < n; ++i) posix_spawn_file_actions_adddup2(&fa, int(200 + i), int(3 + i));
  for (size_t i = 0; i < n; ++i) posix_spawn_file_actions_addclose(&fa, int(200 + i));
  std::vector<char*> argv;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* env[] = {nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out.second.reset();
  for (size_t i = 0; i + 1 < n; ++i) pipes[i].first.reset();
  pipes[n - 1].second.reset();
  (void)sandbox::WriteAll(pipes[0].second.get(), sandbox::encodeOptionBlock(p.options));
  pipes[0].second.reset();
  for (size_t i = 0; i < p.fileData.size(); ++i) {
    (void)sandbox::WriteAll(pipes[1 + i].second.get(), p.fileData[i]);
    pipes[1 + i].second.reset();
  }
  (void)sandbox::WriteAll(pipes[n - 2].second.get(), filter);
  pipes[n - 2].second.reset();
  char c;
  if (::read(out.first.get(), &c, 1) != 1) std::abort();
  double t = ms(Clock::now() - start);
  waitpid(pid, nullptr, 0);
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
    double o = ms(*seen - start);
    (void)(*proc)->Wait();
    double h = byHand(plan, filter);
    ours.push_back(o);
    hand.push_back(h);
    ratios.push_back(o / h);
  }
  std::printf("browser container start to exec: RunVeskBrowser %.2f ms, bwrap by hand %.2f ms (medians of %d), "
              "median ratio %.3f (goal <= 1.1)\n",
              median(ours), median(hand), kRounds, median(ratios));
  fs::remove_all(root);
  return 0;
}
