// firefox-esr of the full stand-in bundle: time from its start to the first
// drawn frame of a local page (the page's colour on the screen), in the
// browser's container (RunVeskBrowser) against run directly on the same
// Xvfb in a network namespace of its own with only loopback. Both start
// from a fresh copy of the same profile each round; rounds alternate.
// Prints both medians and the median of the per-round ratios.
#include <fcntl.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#include "containers/browser.h"
#include "core/chan.h"
#include "core/child_testing.h"
#include "core/fsutil.h"
#include "x11/testutil/testutil.h"
#include "xwindows.h"

extern char** environ;

namespace {

using namespace cloistra;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr uint32_t kColour = 0x00c040;
constexpr const char* kPage =
    "<!DOCTYPE html><html><body style=\"margin:0;background:#00c040\"><div style=\"height:100vh\"></div></body></html>";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0) std::abort();
  return fd;
}

// A fresh copy of the pristine profile at `dest`, opening `url` at start.
void freshProfile(const std::string& pristine, const std::string& dest, const std::string& url) {
  fs::remove_all(dest);
  fs::copy(pristine, dest, fs::copy_options::recursive);
  std::ofstream(JoinPath(dest, "user.js"), std::ios::app)
      << "user_pref(\"browser.startup.homepage\", \"" << url << "\");\n"
      << "user_pref(\"browser.startup.page\", 1);\n";
}

bool waitForColour(const std::string& display, Clock::duration limit) {
  const std::vector<std::pair<int, int>> points = {{512, 500}, {200, 650}};
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    auto px = xwindows::RootPixels(display, points);
    if (px.size() == points.size() && std::all_of(px.begin(), px.end(), [](uint32_t p) { return p == kColour; })) {
      return true;
    }
  }
  return false;
}

// The screen back to black before the next round: the colour must be
// drawn anew.
void waitForNoColour(const std::string& display) {
  for (int i = 0; i < 400; ++i) {
    auto px = xwindows::RootPixels(display, {{512, 500}});
    if (!px.empty() && px[0] != kColour) return;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main() {
  const std::string tree = CLOISTRA_TEST_FULL_BUNDLE_DIR;
  if (!FileExists(JoinPath(tree, "Browser/firefox"))) {
    std::fprintf(stderr, "no full stand-in tree at %s\n", tree.c_str());
    return 1;
  }
  auto xvfb = x11::testing::Xvfb::Start({"-noreset", "-screen", "0", "1024x768x24"});
  if (!xvfb) return 1;
  const std::string display = (*xvfb)->Display();
  std::string root = (fs::temp_directory_path() / fmt::format("browser-frame-bench-{}", ::getpid())).string();
  fs::create_directories(root + "/run");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XAUTHORITY");
  ::setenv("DISPLAY", display.c_str(), 1);
  auto cfg = config::New("bench");
  if (!cfg || !MkdirAll((*cfg)->RuntimeDir, 0700)) return 1;
  const std::string bundle = (*cfg)->BundleInstallDir;
  fs::create_directories(fs::path(bundle).parent_path());
  if (std::system(fmt::format("cp -al '{0}' '{1}' 2>/dev/null || {{ rm -rf '{1}'; cp -r '{0}' '{1}'; }}", tree, bundle)
                      .c_str()) != 0) {
    return 1;
  }
  const std::string B = JoinPath(bundle, "Browser");
  const std::string P = JoinPath(B, "VeskBrowser/Data/Browser/profile.default");
  const std::string pristine = root + "/pristine-profile";
  fs::copy(P, pristine, fs::copy_options::recursive);
  std::ofstream(JoinPath(B, "page.html")) << kPage;
  // The page is local: nothing goes through the surrogates, which only
  // need to be there.
  containers::surrogateSockets sockets{root + "/control", root + "/socks"};
  UniqueFd ctrl = listenAt(sockets.control), socks = listenAt(sockets.socks);

  std::vector<double> inBox, direct, ratios;
  for (int i = 0; i < kRounds; ++i) {
    // In the container.
    freshProfile(pristine, P, "file:///home/amnesia/cloistra/vesk-browser/Browser/page.html");
    auto start = Clock::now();
    auto proc = containers::RunVeskBrowserWith(**cfg, nullptr, sockets);
    if (!proc) {
      std::fprintf(stderr, "%s\n", proc.error().What().c_str());
      return 1;
    }
    bool drawn = waitForColour(display, 60s);
    double c = ms(Clock::now() - start);
    (*proc)->Kill();
    if (!drawn) {
      std::fprintf(stderr, "the container's browser never drew the page\n");
      return 1;
    }
    waitForNoColour(display);

    // Directly, with only loopback.
    const std::string profile = root + "/direct-profile";
    freshProfile(pristine, profile, "file://" + JoinPath(B, "page.html"));
    std::vector<std::string> args = {"/usr/bin/unshare", ::geteuid() == 0 ? "-n" : "-cn", JoinPath(B, "firefox"),
                                     "--no-remote", "-profile", profile};
    std::vector<std::string> env = {"HOME=" + root, "DISPLAY=" + display, "PATH=/usr/bin:/bin",
                                    "MOZ_CRASHREPORTER_DISABLE=1", "LIBGL_ALWAYS_SOFTWARE=1",
                                    "FONTCONFIG_PATH=" + JoinPath(B, "VeskBrowser/Data/fontconfig"),
                                    "FONTCONFIG_FILE=fonts.conf", "XDG_RUNTIME_DIR=" + root + "/run"};
    testutil::SpawnOptions o("/dev/null", "/dev/null");
    o.ownGroup = true;
    // The browser starts in its own directory, as the container starts it.
    o.dir = B;
    start = Clock::now();
    auto spawned = testutil::SpawnWith(args, env, o);
    if (!spawned) return 1;
    const pid_t pid = *spawned;
    drawn = waitForColour(display, 60s);
    double d = ms(Clock::now() - start);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!drawn) {
      std::fprintf(stderr, "the direct browser never drew the page\n");
      return 1;
    }
    waitForNoColour(display);
    inBox.push_back(c);
    direct.push_back(d);
    ratios.push_back(c / d);
    std::printf("round %d: container %.0f ms, direct %.0f ms\n", i + 1, c, d);
  }
  std::printf("firefox-esr first drawn frame of a local page: in the container %.0f ms, directly %.0f ms "
              "(medians of %d), median ratio %.3f (goal <= 1.5)\n",
              median(inBox), median(direct), kRounds, median(ratios));
  fs::remove_all(root);
  return 0;
}
