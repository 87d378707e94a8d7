// Container start: from calling `run` to holding the Process with the
// container's first process known, against bwrap started by hand with the
// same option block, the same files and /bin/true (posix_spawn, pipes fed,
// the info record read). Rounds alternate; prints both medians and the
// median of the per-round ratios (ours / by hand).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bwrap_by_hand.h"
#include "sandbox/fdio.h"
#include "sandbox/rivara.h"

namespace {

using namespace cloistra;
using namespace cloistra::sandbox;
using bench::Median;
using bench::Ms;

constexpr int kRounds = 41;

// bwrap by hand: the plan's command line and descriptors, nothing else.
// Returns the time to the info record, after which bwrap is reaped.
double byHand(const bwrapPlan& p) {
  auto start = Clock::now();
  bench::HandStarted h = bench::StartByHand(p);
  std::string info;
  char buf[256];
  for (ssize_t r; info.find('}') == std::string::npos && (r = read(h.info.get(), buf, sizeof buf)) > 0;) {
    info.append(buf, size_t(r));
  }
  double t = Ms(Clock::now() - start);
  if (info.find("child-pid") == std::string::npos) std::abort();
  waitpid(h.pid, nullptr, 0);
  return t;
}

Result<rivara> builder() {
  rivara r = TRY(newRivara());
  r.cmd = "/bin/true";
  r.roBind("/bin", "/bin");
  return r;
}

}  // namespace

int main() {
  auto probe = builder();
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().What().c_str());
    return 1;
  }
  auto plan = probe->plan();
  if (!plan) return 1;
  std::vector<double> ours, hand, ratios;
  for (int i = 0; i < kRounds; ++i) {
    auto r = builder();
    auto start = Clock::now();
    auto proc = r->run();
    double t = Ms(Clock::now() - start);
    if (!proc) {
      std::fprintf(stderr, "%s\n", proc.error().What().c_str());
      return 1;
    }
    (void)(*proc)->Wait();
    double h = byHand(*plan);
    ours.push_back(t);
    hand.push_back(h);
    ratios.push_back(t / h);
  }
  std::printf("container start: run %.3f ms, bwrap by hand %.3f ms (medians of %d), median ratio %.3f (goal <= 1.2)\n",
              Median(ours), Median(hand), kRounds, Median(ratios));
  return 0;
}
