// The launcher's resident memory as its user sees it: `cloistra-testdeploy`
// started as a user starts it, in a fresh home with the stand-in bundle
// installed (the sandboxed test daemon, firefox-esr of the full tree), on
// an Xvfb display with a session bus of its own, as a desktop has. The
// launch shows the progress dialog during the daemon's bootstrap; the
// browser's page then asks for 50 images from 50 loopback ports that accept
// and never answer, so 50 connections stay relayed through the launcher.
//
// The launcher's VmRSS is sampled every 20 ms from its start to its end.
// Printed: the peak of the start (until the page's first request), the
// peak while the browser runs, and the steady figure (median of the samples
// over 5 s once the 50 connections are held and the page has settled),
// with the breakdown of the steady figure by mapping group from
// /proc/PID/smaps and by what brought the pages in (the toolkit, the
// download, signature and archive libraries, ...). The peer is a bare GTK 3
// program showing a like dialog and then idling in the same environment
// (bench/gtk_dialog_peer.cc): what the toolkit alone costs. Three rounds,
// alternating which side goes first; the ratio is the median of the
// per-round ratios of the steady figures.
//
// The launcher is not dumpable, so only root reads its smaps: run as root,
// the bench starts the launcher (which refuses root), the peer and the
// session bus as the unprivileged test user; run as a normal user, the
// breakdown is the totals of /proc/PID/status. Arguments NAME=VALUE are
// added to the programs' environment.
//
// With --update-check the launcher's last update check lies 7170 s back,
// so its first background check comes 30 s after the browser started (its
// shortest delay), against the test mirror through the daemon; after the
// steady figure the bench waits for that check to end and prints the peak
// during it and the steady figure after it, with whether libcurl is still
// mapped.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "gtk/testutil/home.h"
#include "mirror.h"
#include "gtk/testutil/screen.h"
#include "x11/testutil/testutil.h"

extern char** environ;

namespace {

using namespace cloistra;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 50;
constexpr int kRounds = 3;
constexpr const char* kTestUser = "cloistra-test";

// The process group of the running session bus and what it started (the
// accessibility bus and registry), ended on every way out.
pid_t busGroup = 0;

void endBus() {
  if (busGroup <= 0) return;
  ::kill(-busGroup, SIGTERM);
  ::waitpid(busGroup, nullptr, 0);
  busGroup = 0;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "launcher_rss_bench: %s\n", what.c_str());
  endBus();
  std::exit(1);
}

// Ports that accept every connection, read the request and never answer.
class Holders {
 public:
  Holders() {
    for (int i = 0; i < kConnections; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 16) != 0) std::abort();
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      ports.push_back(ntohs(a.sin_port));
      listeners_.push_back(std::move(fd));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
  }
  int held() const { return held_; }
  std::vector<int> ports;

 private:
  void run() {
    std::vector<UniqueFd> conns;
    while (!stop_) {
      std::vector<pollfd> p;
      for (auto& l : listeners_) p.push_back({l.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (auto& e : p) {
        if (!(e.revents & POLLIN)) continue;
        int c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns.emplace_back(c);
          held_ = int(conns.size());
        }
      }
    }
  }
  std::vector<UniqueFd> listeners_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
};

// One page naming every holder once.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 16) != 0) std::abort();
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[8192];
        (void)!::read(c, buf, sizeof buf);
        std::string resp = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            page_.size(), page_);
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    }).detach();
  }
  int port = 0;

 private:
  std::string page_;
  UniqueFd fd_;
};

// Who the launcher runs as: this process's user, or the test user when
// this process is root.
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // The command line, behind setpriv when dropping to the test user.
  std::vector<std::string> argv(std::vector<std::string> cmd) const {
    if (!drop) return cmd;
    std::vector<std::string> a = {"/usr/bin/setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid),
                                  "--clear-groups"};
    a.insert(a.end(), cmd.begin(), cmd.end());
    return a;
  }
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd = -1,
            bool ownGroup = false) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Figures of /proc/PID/status in KiB.
struct ProcStatus {
  long rss = 0, anon = 0, file = 0, shmem = 0;
};

ProcStatus status(pid_t pid) {
  ProcStatus s;
  auto text = ReadFile(fmt::format("/proc/{}/status", pid));
  if (!text) return s;
  std::istringstream in(*text);
  std::string line;
  auto field = [&](const char* name, long& out) {
    if (line.starts_with(name)) out = std::stol(line.substr(std::string_view(name).size()));
  };
  while (std::getline(in, line)) {
    field("VmRSS:", s.rss);
    field("RssAnon:", s.anon);
    field("RssFile:", s.file);
    field("RssShmem:", s.shmem);
  }
  return s;
}

// One group of mappings in /proc/PID/smaps, in KiB.
struct Group {
  long rss = 0, privateDirty = 0, privateClean = 0, shared = 0, swap = 0;
  int mappings = 0;
};

// The groups: a file's mappings under its name, [heap], [stack], the
// anonymous mappings of 8 MiB (thread stacks) and the other anonymous ones
// (malloc arenas and whatever the libraries map).
std::optional<std::map<std::string, Group>> smaps(pid_t pid) {
  auto text = ReadFile(fmt::format("/proc/{}/smaps", pid));
  if (!text || text->empty()) return std::nullopt;
  std::map<std::string, Group> groups;
  std::istringstream in(*text);
  std::string line;
  Group* g = nullptr;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    bool header = colon == std::string::npos || line.find(' ') < colon;
    if (header) {
      std::istringstream h(line);
      std::string range, perms, offset, dev, inode, path;
      h >> range >> perms >> offset >> dev >> inode;
      std::getline(h >> std::ws, path);
      auto dash = range.find('-');
      unsigned long lo = std::stoul(range.substr(0, dash), nullptr, 16);
      unsigned long hi = std::stoul(range.substr(dash + 1), nullptr, 16);
      std::string key;
      if (path.empty()) {
        key = hi - lo == 8ul << 20 ? "[anon: 8 MiB, thread stacks]" : "[anon: other, malloc arenas]";
      } else if (path.starts_with("[")) {
        key = path;
      } else {
        key = fs::path(path).filename().string();
      }
      g = &groups[key];
      ++g->mappings;
      continue;
    }
    if (g == nullptr) continue;
    auto kb = [&](const char* name, long& out) {
      if (line.starts_with(name)) out += std::stol(line.substr(std::string_view(name).size()));
    };
    long shared = 0;
    kb("Rss:", g->rss);
    kb("Private_Dirty:", g->privateDirty);
    kb("Private_Clean:", g->privateClean);
    kb("Shared_Clean:", shared);
    kb("Shared_Dirty:", shared);
    kb("Swap:", g->swap);
    g->shared += shared;
  }
  return groups;
}

double mb(long kib) { return kib / 1024.0; }

void printBreakdown(const std::map<std::string, Group>& groups) {
  std::vector<std::pair<std::string, Group>> v(groups.begin(), groups.end());
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second.rss > b.second.rss; });
  Group fileTotal, anonTotal, rest;
  int restCount = 0;
  std::printf("  %-38s %8s %10s %10s %10s\n", "mapping group (MB)", "rss", "priv dirty", "priv clean",
              "shared");
  for (auto& [name, g] : v) {
    bool anon = name.starts_with("[");
    Group& t = anon ? anonTotal : fileTotal;
    t.rss += g.rss;
    t.privateDirty += g.privateDirty;
    t.privateClean += g.privateClean;
    t.shared += g.shared;
    if (g.rss >= 256) {
      std::printf("  %-38s %8.1f %10.1f %10.1f %10.1f\n", name.c_str(), mb(g.rss), mb(g.privateDirty),
                  mb(g.privateClean), mb(g.shared));
    } else {
      rest.rss += g.rss;
      rest.privateDirty += g.privateDirty;
      rest.privateClean += g.privateClean;
      rest.shared += g.shared;
      ++restCount;
    }
  }
  std::printf("  %-38s %8.1f %10.1f %10.1f %10.1f\n", fmt::format("{} smaller groups", restCount).c_str(),
              mb(rest.rss), mb(rest.privateDirty), mb(rest.privateClean), mb(rest.shared));
  std::printf("  %-38s %8.1f %10.1f %10.1f %10.1f\n", "all file mappings", mb(fileTotal.rss),
              mb(fileTotal.privateDirty), mb(fileTotal.privateClean), mb(fileTotal.shared));
  std::printf("  %-38s %8.1f %10.1f %10.1f %10.1f\n", "all anonymous and special mappings", mb(anonTotal.rss),
              mb(anonTotal.privateDirty), mb(anonTotal.privateClean), mb(anonTotal.shared));
  std::printf("  (\"shared\": pages also mapped by another process; private clean file pages are the launcher's "
              "alone)\n");
}

double median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[v.size() / 2]);
}

double medianD(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The file names (after links) of `lib` and every library it needs, as ldd
// lists them.
std::set<std::string> closure(const std::string& lib) {
  std::set<std::string> out;
  std::error_code ec;
  out.insert(fs::canonical(lib, ec).filename().string());
  FILE* p = ::popen(fmt::format("ldd '{}' 2>/dev/null", lib).c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l = line;
    auto at = l.find("=> /");
    if (at == std::string::npos) continue;
    std::string path = l.substr(at + 3, l.find(' ', at + 3) - at - 3);
    out.insert(fs::canonical(path, ec).filename().string());
  }
  ::pclose(p);
  return out;
}

// The mapping groups gathered by what brought them in: each library goes to
// the first set whose library needs it.
void printSets(const std::map<std::string, Group>& groups, const std::string& exe) {
  const std::string dir = "/lib/x86_64-linux-gnu/";
  struct Set {
    std::string name;
    std::set<std::string> libs;
    long rss = 0;
    int count = 0;
  };
  std::vector<Set> sets = {
      {"C and C++ runtime (libc, libstdc++, ...)", closure(dir + "libstdc++.so.6")},
      {"TLS and hashes (libssl, libcrypto)", {fs::canonical(dir + "libssl.so.3").filename().string(),
                                              fs::canonical(dir + "libcrypto.so.3").filename().string()}},
      {"toolkit (GTK 3 and the libraries it needs)", closure(dir + "libgtk-3.so.0")},
      {"downloads (libcurl and the libraries it needs)", closure(dir + "libcurl.so.4")},
      {"signatures (librnp and the libraries it needs)", closure(dir + "librnp.so.0")},
      {"archives (libarchive and the libraries it needs)", closure(dir + "libarchive.so.13")},
      {"the program itself", {exe}},
      {"other files (fonts, caches, modules loaded later)", {}},
      {"heap and malloc arenas", {}},
      {"thread stacks", {}},
      {"other anonymous and special mappings", {}},
  };
  for (const auto& [name, g] : groups) {
    Set* to = nullptr;
    if (name == "[heap]" || name.starts_with("[anon: other")) {
      to = &sets[8];
    } else if (name.starts_with("[anon: 8 MiB")) {
      to = &sets[9];
    } else if (name.starts_with("[")) {
      to = &sets[10];
    } else {
      for (std::size_t i = 0; i < 7 && to == nullptr; ++i)
        if (sets[i].libs.contains(name)) to = &sets[i];
      if (to == nullptr) to = &sets[7];
    }
    to->rss += g.rss;
    to->count += g.mappings > 0 && !name.starts_with("[") ? 1 : 0;
  }
  std::printf("  by what brought the pages in (MB):\n");
  for (const auto& s : sets) {
    if (s.count > 0) {
      std::printf("    %-52s %6.1f  (%d files)\n", s.name.c_str(), mb(s.rss), s.count);
    } else {
      std::printf("    %-52s %6.1f\n", s.name.c_str(), mb(s.rss));
    }
  }
}

// What every round shares: the display, the page with its held
// connections, the environment's additions.
struct Bench {
  RunAs as;
  std::string display;
  ui::testing::Screen* screen = nullptr;
  Holders* holders = nullptr;
  int pagePort = 0;
  std::vector<std::string> extraEnv;
  bool updateCheck = false;  // --update-check: the test mirror runs
};

// A fresh home for one side of one round, with a session bus of its own:
// a browser started again in a used profile need not fetch its page anew.
class RoundHome {
 public:
  explicit RoundHome(const Bench& b) {
    auto homeR = ui::testing::InstalledHome::Make();
    if (!homeR) die(homeR.error().What());
    home_ = std::move(*homeR);
    if (b.as.drop) {
      // The test user's own copy: the hard links into the shared tree
      // would be root's files, and the browser writes its profile.
      if (std::system(fmt::format("rm -rf '{0}' && cp -r '{1}' '{0}' && rm -f "
                                  "'{0}/Browser/VeskBrowser/Vesk/vesk.switches' && chown -R {2}:{3} '{4}'",
                                  home_->bundle, CLOISTRA_TEST_FULL_BUNDLE_DIR, b.as.uid, b.as.gid, home_->root)
                          .c_str()) != 0) {
        die("cannot give the home to the test user");
      }
    }
    if (auto s = home_->SetHomepage(fmt::format("http://127.0.0.1:{}/", b.pagePort)); !s) die(s.error().What());
    if (b.updateCheck) {
      // The daemon reaches the update service's kerrow name on the mirror.
      if (auto s = home_->DaemonSwitches(fmt::format("--map-host updatesmirror.kerrow={}\n",
                                                     CLOISTRA_TEST_MIRROR_HTTP_PORT));
          !s) {
        die(s.error().What());
      }
      auto cfg = nlohmann::json::parse(ReadFile(configPath()).value_or("{}"));
      lastCheck = static_cast<std::int64_t>(std::time(nullptr)) - 7170;
      cfg["lastUpdateCheck"] = lastCheck;
      if (auto s = WriteFileAtomic(configPath(), cfg.dump(), 0600); !s) die(s.error().What());
    }
    if (b.as.drop) {
      (void)::chown((home_->bundle + "/Browser/VeskBrowser/Data/Browser/profile.default/user.js").c_str(), b.as.uid,
                    b.as.gid);
      if (b.updateCheck) {
        (void)::chown(configPath().c_str(), b.as.uid, b.as.gid);
        (void)::chown((home_->bundle + "/Browser/VeskBrowser/Vesk/vesk.switches").c_str(), b.as.uid, b.as.gid);
      }
    }
    // A user's environment: no switches of the test suite's own.
    const std::string runtime = home_->root + "/run";
    const std::string bus = runtime + "/bus";
    env = {"HOME=" + home_->root, "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + b.display,
           "PATH=/usr/bin:/bin", "USER=" + std::string(b.as.drop ? kTestUser : "user"),
           "LANG=C.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus};
    if (b.updateCheck) env.push_back("SSL_CERT_FILE=" + fixtures::TestPKI::CA());
    env.insert(env.end(), b.extraEnv.begin(), b.extraEnv.end());
    busGroup = spawn(b.as.argv({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + bus}),
                     env, -1, true);
    for (int i = 0; i < 100 && !FileExists(bus); ++i) std::this_thread::sleep_for(20ms);
    if (!FileExists(bus)) die("the session bus did not start");
  }
  ~RoundHome() { endBus(); }
  RoundHome(const RoundHome&) = delete;
  RoundHome& operator=(const RoundHome&) = delete;
  std::string configPath() const { return home_->root + "/.config/cloistra/cloistra.json"; }
  // The last update check the launcher has recorded.
  std::int64_t recordedCheck() const {
    auto cfg = nlohmann::json::parse(ReadFile(configPath()).value_or("{}"), nullptr, false);
    return cfg.is_object() ? cfg.value("lastUpdateCheck", std::int64_t{0}) : 0;
  }
  std::vector<std::string> env;
  std::int64_t lastCheck = 0;

 private:
  std::unique_ptr<ui::testing::InstalledHome> home_;
};

struct LauncherRound {
  long startPeak = 0, runPeak = 0;
  double startSeconds = 0;
  long steady = 0;
  std::size_t steadySamples = 0;
  // --update-check: when the check ended (seconds after the browser
  // started), the peak from the steady window to 3 s after it, the steady
  // figure after it and whether libcurl was mapped then.
  double checkSeconds = -1;
  long checkPeak = 0, afterCheck = 0;
  bool curlAfterCheck = false;
  std::optional<std::map<std::string, Group>> groupsAfterCheck;
  bool sawProgress = false;
  int held = 0;
  ProcStatus status;
  std::optional<std::map<std::string, Group>> groups;
};

LauncherRound measureLauncher(const Bench& b) {
  LauncherRound r;
  RoundHome home(b);
  const int base = b.holders->held();
  const auto t0 = Clock::now();
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  pid_t pid = spawn(b.as.argv({CLOISTRA_TESTDEPLOY}), home.env, devNull.get());

  // The sampler: every 20 ms until the launcher is gone.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, long>> samples;
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      ProcStatus s = status(pid);
      if (s.rss > 0) {
        std::lock_guard l(mu);
        samples.emplace_back(Clock::now(), s.rss);
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  r.sawProgress = b.screen->WaitWindow("Launching Vesk Browser", 60s).has_value();
  auto end = Clock::now() + 120s;
  while (b.holders->held() == base && Clock::now() < end) std::this_thread::sleep_for(10ms);
  const auto browserAt = Clock::now();
  while (b.holders->held() < base + kConnections && Clock::now() < end) std::this_thread::sleep_for(100ms);
  // Settle: every relay set up, the page drawn.
  std::this_thread::sleep_for(3s);
  const auto steadyFrom = Clock::now();
  std::this_thread::sleep_for(5s);
  const auto steadyTo = Clock::now();
  r.held = b.holders->held() - base;
  r.status = status(pid);
  r.groups = smaps(pid);
  Clock::time_point checkFrom{}, checkTo{}, afterFrom{}, afterTo{};
  if (b.updateCheck) {
    checkFrom = Clock::now();
    // The check records its time once it has ended well.
    while (home.recordedCheck() == home.lastCheck && Clock::now() < browserAt + 90s) {
      std::this_thread::sleep_for(50ms);
    }
    if (home.recordedCheck() == home.lastCheck) die("the update check did not end within 90 s");
    r.checkSeconds = std::chrono::duration<double>(Clock::now() - browserAt).count();
    std::this_thread::sleep_for(3s);
    checkTo = afterFrom = Clock::now();
    std::this_thread::sleep_for(5s);
    afterTo = Clock::now();
    r.groupsAfterCheck = smaps(pid);
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    for (std::string line; std::getline(maps, line);) {
      if (line.find("/libcurl.so") != std::string::npos) r.curlAfterCheck = true;
    }
  }

  // Closed as a user closes it: the browser's window.
  bool closed = false;
  for (const auto& g : b.screen->TopLevels()) {
    std::string t = b.screen->Title(g.id);
    if (g.width >= 200 && (t.find("Firefox") != std::string::npos || t.find("Vesk") != std::string::npos)) {
      b.screen->RequestClose(g.id);
      closed = true;
    }
  }
  int ws = 0;
  for (int i = 0; i < 300 && ::waitpid(pid, &ws, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &ws, 0);
  }
  stop = true;
  sampler.join();
  if (r.held < kConnections) die(fmt::format("only {} of {} connections arrived", r.held, kConnections));
  if (!closed || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die("the launcher did not end with 0 after its browser");

  std::vector<long> steady, after;
  for (auto& [t, rss] : samples) {
    if (t < browserAt) r.startPeak = std::max(r.startPeak, rss);
    else r.runPeak = std::max(r.runPeak, rss);
    if (t >= steadyFrom && t <= steadyTo) steady.push_back(rss);
    if (b.updateCheck && t >= checkFrom && t <= checkTo) r.checkPeak = std::max(r.checkPeak, rss);
    if (b.updateCheck && t >= afterFrom && t <= afterTo) after.push_back(rss);
  }
  if (!after.empty()) r.afterCheck = long(median(after));
  r.startSeconds = std::chrono::duration<double>(browserAt - t0).count();
  r.steady = long(median(steady));
  r.steadySamples = steady.size();
  return r;
}

struct PeerRound {
  long steady = 0;
  ProcStatus status;
  std::optional<std::map<std::string, Group>> groups;
};

// The bare toolkit program: its dialog shown for two seconds, then waiting
// in the main loop; the steady figure is the median over two seconds after
// that.
PeerRound measurePeer(const Bench& b) {
  PeerRound r;
  RoundHome home(b);
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  pid_t pid = spawn(b.as.argv({GTK_DIALOG_PEER}), home.env, devNull.get());
  std::this_thread::sleep_for(4s);
  std::vector<long> samples;
  for (int i = 0; i < 100; ++i) {
    samples.push_back(status(pid).rss);
    std::this_thread::sleep_for(20ms);
  }
  r.status = status(pid);
  r.groups = smaps(pid);
  ::kill(pid, SIGTERM);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die("the toolkit peer failed");
  r.steady = long(median(samples));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (::geteuid() == 0) {
    // Made on demand, as the tests that run as this user do.
    if (std::system(CLOISTRA_SOURCE_DIR "/scripts/run-as-test-user --create") != 0) {
      die("cannot create the test user");
    }
    passwd* pw = ::getpwnam(kTestUser);
    if (pw == nullptr) die("no test user");
    b.as = {true, pw->pw_uid, pw->pw_gid};
  }
  auto x = x11::testing::Xvfb::Start({"-screen", "0", "1280x1024x24"});
  if (!x) die(x.error().What());
  b.display = (*x)->Display();
  Holders holders;
  b.holders = &holders;
  std::string page = "<!DOCTYPE html><html><body>";
  for (int port : holders.ports) page += fmt::format("<img src=\"http://127.0.0.1:{}/held.png\">", port);
  page += "</body></html>";
  PageServer web(page);
  b.pagePort = web.port;
  // NAME=VALUE arguments join the environment, to compare a setting's effect.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--update-check") {
      b.updateCheck = true;
    } else {
      b.extraEnv.emplace_back(argv[i]);
    }
  }
  // The update service: it knows the installed release and has nothing newer.
  std::string docroot;
  std::unique_ptr<fixtures::Mirror> mirror;
  if (b.updateCheck) {
    char tmpl[] = "/tmp/cloistra-rss-mirror-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot make the mirror's directory");
    docroot = tmpl;
    fs::permissions(docroot, fs::perms(0755));
    const std::string dir = docroot + "/veskbrowser/update_3/release/Linux_x86_64-gcc3/13.0.1";
    if (!MkdirAll(dir, 0755) || !WriteFileAtomic(dir + "/en-US", "<?xml version=\"1.0\"?>\n<updates/>\n", 0644)) {
      die("cannot fill the mirror");
    }
    auto m = fixtures::Mirror::Start(fixtures::MirrorOptions::Serving(docroot));
    if (!m) die(m.error().What());
    mirror = std::move(*m);
  }
  auto screen = ui::testing::Screen::Open(b.display);
  if (!screen) die(screen.error().What());
  b.screen = screen->get();

  std::vector<double> ratios;
  LauncherRound last;
  PeerRound lastPeer;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which side goes first, so the page cache favours neither.
    LauncherRound l;
    PeerRound p;
    if (round % 2 == 0) {
      l = measureLauncher(b);
      p = measurePeer(b);
    } else {
      p = measurePeer(b);
      l = measureLauncher(b);
    }
    std::fprintf(stderr, "round %d: launcher %.1f MB, toolkit peer %.1f MB\n", round, mb(l.steady), mb(p.steady));
    ratios.push_back(double(l.steady) / double(p.steady));
    last = std::move(l);
    lastPeer = std::move(p);
  }
  const LauncherRound& r = last;
  std::printf("launcher RSS (cloistra-testdeploy, GTK front end, %s, progress dialog %s), last of %d rounds:\n",
              b.as.drop ? "run as the unprivileged test user" : "run as this user",
              r.sawProgress ? "shown" : "not seen", kRounds);
  std::printf("  start-up peak (until the page's first request, %.1f s): %.1f MB\n", r.startSeconds,
              mb(r.startPeak));
  std::printf("  peak while the browser runs: %.1f MB\n", mb(r.runPeak));
  std::printf("  steady with %d open relayed connections: %.1f MB (median of %zu samples over 5 s; goal <= 40 MB)\n",
              r.held, mb(r.steady), r.steadySamples);
  if (b.updateCheck) {
    std::printf("  background update check ended %.1f s after the browser started: peak from the steady window "
                "to 3 s after the check %.1f MB, steady after it %.1f MB (median over 5 s), libcurl %s\n",
                r.checkSeconds, mb(r.checkPeak), mb(r.afterCheck), r.curlAfterCheck ? "still mapped" : "unmapped");
  }
  std::printf("  at the breakdown: VmRSS %.1f MB = anonymous %.1f + file %.1f + shmem %.1f\n", mb(r.status.rss),
              mb(r.status.anon), mb(r.status.file), mb(r.status.shmem));
  if (r.groups) {
    printBreakdown(*r.groups);
    printSets(*r.groups, fs::path(CLOISTRA_TESTDEPLOY).filename().string());
    if (r.groupsAfterCheck) {
      std::printf("  after the update check:\n");
      printSets(*r.groupsAfterCheck, fs::path(CLOISTRA_TESTDEPLOY).filename().string());
    }
  } else {
    std::printf("  (no smaps: the launcher is not dumpable; run the bench as root for the breakdown)\n");
  }
  std::printf("toolkit peer (a bare GTK 3 program showing a like dialog, then idle): %.1f MB steady "
              "(anonymous %.1f + file %.1f)\n",
              mb(lastPeer.steady), mb(lastPeer.status.anon), mb(lastPeer.status.file));
  if (lastPeer.groups) printSets(*lastPeer.groups, "gtk_dialog_peer");
  std::printf("launcher / toolkit peer: %.2f (median of %d alternating rounds)\n", medianD(ratios), kRounds);
  mirror.reset();
  if (!docroot.empty()) fs::remove_all(docroot);
  return 0;
}
