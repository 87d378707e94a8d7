// Internal to the installer library: a broken embedded anchor or table is a
// defect of the build, and the program must not go on without it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "core/log.h"

namespace cloistra::installer::detail {

[[noreturn]] inline void StopProgram(const Error& e) {
  log::Printf("{}", e);
  std::fprintf(stderr, "fatal: %s\n", e.What().c_str());
  std::_Exit(1);
}

}  // namespace cloistra::installer::detail
