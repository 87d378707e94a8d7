// Container start: from calling `run` to holding the Process with the
// container's first process known, against bwrap started by hand with the
// same option block, the same files and /bin/true (posix_spawn, pipes fed,
// the info record read). Rounds alternate; prints both medians and their
// ratio (ours / by hand).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/fdio.h"
#include "sandbox/rivara.h"

namespace {

using namespace cloistra;
using namespace cloistra::sandbox;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 41;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// bwrap by hand: the plan's command line and descriptors, nothing else.
// Returns the time to the info record, after which bwrap is reaped.
double byHand(const bwrapPlan& p) {
  auto start = Clock::now();
  std::vector<std::pair<UniqueFd, UniqueFd>> pipes;
  size_t n = 2 + p.fileData.size();  // options, files, info
  for (size_t i = 0; i < n; ++i) pipes.push_back(std::move(*MakePipe()));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Sources are close-on-exec and numbered above the targets' range only by
  // luck; move them high first, as any careful spawner must.
  for (size_t i = 0; i < n; ++i) {
    int src = i + 1 == n ? pipes[i].second.get() : pipes[i].first.get();
    posix_spawn_file_actions_adddup2(&fa, src, int(100 + i));
  }
  for (size_t i = 0; i < n; ++i) posix_spawn_file_actions_adddup2(&fa, int(100 + i), int(3 + i));
  for (size_t i = 0; i < n; ++i) posix_spawn_file_actions_addclose(&fa, int(100 + i));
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
  for (size_t i = 0; i + 1 < n; ++i) pipes[i].first.reset();
  pipes[n - 1].second.reset();
  (void)WriteAll(pipes[0].second.get(), encodeOptionBlock(p.options));
  pipes[0].second.reset();
  for (size_t i = 0; i < p.fileData.size(); ++i) {
    (void)WriteAll(pipes[1 + i].second.get(), p.fileData[i]);
    pipes[1 + i].second.reset();
  }
  std::string info;
  char buf[256];
  for (ssize_t r; info.find('}') == std::string::npos && (r = read(pipes[n - 1].first.get(), buf, sizeof buf)) > 0;) {
    info.append(buf, size_t(r));
  }
  double t = ms(Clock::now() - start);
  if (info.find("child-pid") == std::string::npos) std::abort();
  waitpid(pid, nullptr, 0);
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
  std::vector<double> ours, hand;
  for (int i = 0; i < kRounds; ++i) {
    auto r = builder();
    auto start = Clock::now();
    auto proc = r->run();
    double t = ms(Clock::now() - start);
    if (!proc) {
      std::fprintf(stderr, "%s\n", proc.error().What().c_str());
      return 1;
    }
    (void)(*proc)->Wait();
    ours.push_back(t);
    hand.push_back(byHand(*plan));
  }
  double o = median(ours), h = median(hand);
  std::printf("container start: run %.3f ms, bwrap by hand %.3f ms (medians of %d), ratio %.3f (goal <= 1.2)\n", o, h,
              kRounds, o / h);
  return 0;
}
