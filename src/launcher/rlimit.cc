/*
 * Caps the process's resource limits from a fixed table, reading each one through RlimitOps and
 * writing it back only when the ceiling is below a current value. An error ends the run and leaves
 * earlier entries lowered.
 */
#include "launcher/rlimit.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace cloistra::ui {

Status lowerRlimit(int resource, std::uint64_t ceiling, const RlimitOps& ops) {
  struct rlimit lim {};
  if (ops.get(resource, &lim) != 0) return Fail(ErrnoError(fmt::format("getrlimit({})", resource)));
  // RLIM_INFINITY is all bits set, so unsigned comparison treats it as the largest value.
  bool changed = false;
  // Hard and soft are capped separately but written together: with ceiling 1024, soft 1024 and
  // hard 4096 become 1024 and 1024.
  if (ceiling < lim.rlim_max) {
    lim.rlim_max = ceiling;
    changed = true;
  }
  if (ceiling < lim.rlim_cur) {
    lim.rlim_cur = ceiling;
    changed = true;
  }
  if (!changed) return {};
  if (ops.set(resource, &lim) != 0) return Fail(ErrnoError(fmt::format("setrlimit({})", resource)));
  return {};
}

Status SetSensibleRlimits(const RlimitOps& ops) {
  // Ceilings are in each resource's own unit; the stack's 8388608 bytes are 8 MiB.
  static constexpr std::pair<int, std::uint64_t> kCeilings[] = {
      {RLIMIT_STACK, 8388608}, {RLIMIT_RSS, 0},        {RLIMIT_NOFILE, 1024}, {RLIMIT_MEMLOCK, 0},
      {RLIMIT_LOCKS, 32},      {RLIMIT_SIGPENDING, 64}, {RLIMIT_MSGQUEUE, 0}, {RLIMIT_NICE, 0},
      {RLIMIT_RTPRIO, 0},      {RLIMIT_RTTIME, 0},
  };
  for (auto [resource, ceiling] : kCeilings) TRY(lowerRlimit(resource, ceiling, ops));
  return {};
}

}  // namespace cloistra::ui
