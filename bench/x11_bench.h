// Shared set-up of the X11 benchmarks: a private Xvfb, the surrogate in
// front of it in a process of its own (`cloistra-diag x11-proxy`, as a
// launch runs it), optionally xtrace in front of it as an independent proxy,
// and xcb connections to any of them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "x11/testutil/testutil.h"

extern char** environ;

namespace x11bench {

// A child process on a display slot of its own, ended when dropped.
class Peer {
 public:
  Peer(std::vector<std::string> args, std::unique_ptr<cloistra::x11::testing::DisplaySlot> slot)
      : slot_(std::move(slot)) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    struct stat st;
    for (int i = 0; i < 500 && ::stat(SocketPath().c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Peer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string SocketPath() const { return slot_->SocketPath(); }
  // Processor time the process has used so far, in seconds (to the clock tick).
  double CpuSeconds() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The fields after the command name, which is in parentheses; utime and
    // stime are the 14th and 15th of the whole line.
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
      return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::string Display() const { return slot_->Display(); }

 private:
  std::unique_ptr<cloistra::x11::testing::DisplaySlot> slot_;
  pid_t pid_ = -1;
};

struct Setup {
  std::unique_ptr<cloistra::x11::testing::Xvfb> xvfb;
  std::unique_ptr<Peer> surrogate;
  std::unique_ptr<Peer> xtrace;  // only when asked for
};

inline std::unique_ptr<cloistra::x11::testing::DisplaySlot> slot() {
  auto s = cloistra::x11::testing::DisplaySlot::Reserve();
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

inline Setup start(bool withXtrace = false) {
  auto x = cloistra::x11::testing::Xvfb::Start({"-screen", "0", "1024x1024x24"});
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().What().c_str());
    std::exit(1);
  }
  Setup s{std::move(*x), nullptr, nullptr};
  auto proxySlot = slot();
  std::string proxySocket = proxySlot->SocketPath();
  s.surrogate = std::make_unique<Peer>(
      std::vector<std::string>{CLOISTRA_DIAG, "x11-proxy", "--display", s.xvfb->Display(), "--socket", proxySocket},
      std::move(proxySlot));
  if (withXtrace) {
    auto traceSlot = slot();
    std::string fake = traceSlot->Display();
    // It parses and logs every message; the log goes nowhere.
    s.xtrace = std::make_unique<Peer>(
        std::vector<std::string>{"xtrace", "-n", "-k", "-o", "/dev/null", "-d", s.xvfb->Display(), "-D", fake},
        std::move(traceSlot));
  }
  return s;
}

inline xcb_connection_t* connect(const std::string& path) {
  auto fd = cloistra::net::Dial("unix", path);
  xcb_connection_t* c = xcb_connect_to_fd(fd ? fd->release() : -1, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
    std::exit(1);
  }
  return c;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds that f takes.
template <class F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace x11bench
