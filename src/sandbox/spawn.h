// Starting bwrap: a fork and exec with exact descriptor numbers, a new
// session and a parent-death signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace cloistra::sandbox {

struct SpawnSpec {
  std::string path;
  std::vector<std::string> argv;
  int stdinFd = -1;   // -1: the null device
  int stdoutFd = -1;  // -1: the null device
  int stderrFd = -1;
  // inherit[i] becomes descriptor 3 + i in the child; every other
  // descriptor is closed.
  std::vector<int> inherit;
  int pdeathSig = 0;
  // Start the program inside a new Landlock domain that scopes abstract
  // unix sockets and signals (ABI 6 or newer; the caller checks), with
  // no_new_privs set as the kernel requires. The domain is inherited by
  // everything the program starts.
  bool landlockScope = false;
};

// The kernel's Landlock ABI version; 0 when it has no Landlock.
int landlockAbi();

// Starts the program with an empty environment, the default signal mask
// and dispositions, in a session of its own. The fork happens on one
// long-lived thread: the parent-death signal fires when the forking
// *thread* ends, and the launcher's tasks end long before their containers.
// An exec failure is reported as an error, with the child reaped.
Result<pid_t> Spawn(const SpawnSpec& spec);

}  // namespace cloistra::sandbox
