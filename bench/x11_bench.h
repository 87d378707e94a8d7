// Shared set-up of the X11 benchmarks: a private Xvfb, the surrogate in
// front of it, and xcb connections to either.
#pragma once

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"
#include "x11/surrogate.h"
#include "x11/testutil/testutil.h"

namespace x11bench {

struct Setup {
  std::unique_ptr<cloistra::x11::testing::Xvfb> xvfb;
  std::unique_ptr<cloistra::x11::Surrogate> surrogate;
};

inline Setup start() {
  auto x = cloistra::x11::testing::Xvfb::Start({"-screen", "0", "1024x1024x24"});
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().What().c_str());
    std::exit(1);
  }
  std::string path = "/tmp/cloistra-x11-bench-" + std::to_string(getpid());
  auto s = cloistra::x11::launchSurrogate((*x)->SocketPath(), path, (*x)->Display());
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    std::exit(1);
  }
  return {std::move(*x), std::move(*s)};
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
