#include "net/wait.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace cloistra::net {
namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter looks before it sleeps: longer than a peer on another
// processor takes to answer a round trip, even on a busy machine.
constexpr std::chrono::microseconds kLookWindow{100};
// The most waits in a row that sleep at once after a look that failed.
constexpr int kMaxBackoff = 64;

long involuntarySwitches() {
  rusage u;
  return ::getrusage(RUSAGE_THREAD, &u) == 0 ? u.ru_nivcsw : -1;
}

// With a single processor, the peers could not answer while the caller looks.
const bool kLooks = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;

}  // namespace

int Waiter::Wait(std::span<pollfd> p, int timeoutMs, bool wrote) {
  if (timeoutMs != 0 && kLooks) {
    if (wrote && skip_ == 0) ::sched_yield();
    if (int n = look(p); n != 0) return n;
  }
  return ::poll(p.data(), p.size(), timeoutMs);
}

int Waiter::look(std::span<pollfd> p) {
  if (skip_ > 0) {
    --skip_;
    return 0;
  }
  int n = ::poll(p.data(), p.size(), 0);
  if (n != 0) return n;
  long before = involuntarySwitches();
  auto until = Clock::now() + kLookWindow;
  do {
    n = ::poll(p.data(), p.size(), 0);
  } while (n == 0 && Clock::now() < until);
  if (n != 0 && involuntarySwitches() == before) {
    backoff_ = 0;
  } else {
    backoff_ = std::clamp(backoff_ * 2, 1, kMaxBackoff);
    skip_ = backoff_;
  }
  return n;
}

}  // namespace cloistra::net
