// The peer of the container start benchmarks: bwrap started by hand with a
// plan's command line and descriptors, as any careful spawner would start
// it, and nothing of the launcher's runner. Also the round arithmetic they
// share.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/fd.h"
#include "sandbox/fdio.h"
#include "sandbox/rivara.h"

namespace cloistra::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct HandStarted {
  pid_t pid = -1;
  UniqueFd info;  // where bwrap writes its info record
};

// Starts bwrap for `p` in a session of its own with an empty environment,
// standard input from /dev/null and, when `out` is a descriptor, standard
// output and error to it; then writes the option block, the files and, when
// the plan has one, `filter` (the compiled seccomp program).
inline HandStarted StartByHand(const sandbox::bwrapPlan& p, const std::string& filter = "", int out = -1) {
  const bool withFilter = p.seccompFd >= 0;
  // Options, files, the filter when there is one, and the info record.
  const size_t n = 2 + p.fileData.size() + (withFilter ? 1 : 0);
  std::vector<std::pair<UniqueFd, UniqueFd>> pipes;
  for (size_t i = 0; i < n; ++i) pipes.push_back(std::move(*sandbox::MakePipe()));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
  }
  // Sources are close-on-exec and numbered above the targets' range only by
  // luck; move them high first.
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
  HandStarted h;
  if (posix_spawn(&h.pid, argv[0], &fa, &attr, argv.data(), env) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (size_t i = 0; i + 1 < n; ++i) pipes[i].first.reset();
  pipes[n - 1].second.reset();
  (void)sandbox::WriteAll(pipes[0].second.get(), sandbox::encodeOptionBlock(p.options));
  pipes[0].second.reset();
  for (size_t i = 0; i < p.fileData.size(); ++i) {
    (void)sandbox::WriteAll(pipes[1 + i].second.get(), p.fileData[i]);
    pipes[1 + i].second.reset();
  }
  if (withFilter) {
    (void)sandbox::WriteAll(pipes[n - 2].second.get(), filter);
    pipes[n - 2].second.reset();
  }
  h.info = std::move(pipes[n - 1].first);
  return h;
}

}  // namespace cloistra::bench
