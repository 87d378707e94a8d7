// cloistra-diag: one subcommand per component, for diagnosis. Each
// subcommand lives in its own cmd_*.cc and registers itself here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cloistra::diag {

// args excludes the program and subcommand names; the result is the exit status.
using Command = int (*)(const std::vector<std::string>& args);

struct Registration {
  Registration(const char* name, const char* synopsis, Command run);
};

// Blocks SIGINT and SIGTERM in the calling thread (call it before starting
// threads, so they inherit the mask) and returns once one arrives.
void BlockStopSignals();
int WaitForStopSignal();

}  // namespace cloistra::diag
