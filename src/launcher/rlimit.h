// The launcher's own resource limits. They are lowered once at start-up and
// inherited by bwrap and everything inside the containers, which set none
// of their own.
#pragma once

#include <sys/resource.h>

#include <cstdint>

#include "core/error.h"

namespace cloistra::ui {

// The system calls behind the limits, replaceable so tests can count writes.
struct RlimitOps {
  int (*get)(int resource, struct rlimit* lim) = [](int r, struct rlimit* l) {
    return ::getrlimit(static_cast<__rlimit_resource_t>(r), l);
  };
  int (*set)(int resource, const struct rlimit* lim) = [](int r, const struct rlimit* l) {
    return ::setrlimit(static_cast<__rlimit_resource_t>(r), l);
  };
};

// Lowers (never raises) the soft and hard limits of `resource` to `ceiling`,
// writing only when something changes.
Status lowerRlimit(int resource, std::uint64_t ceiling, const RlimitOps& ops = {});

// Lowers the stack, RSS, open files, locked memory, locks, pending signals,
// message queues, nice, real-time priority and real-time CPU limits, in
// that order, stopping at the first failure.
Status SetSensibleRlimits(const RlimitOps& ops = {});

}  // namespace cloistra::ui
