/*
 * Holds the table of subcommands and dispatches to one of them by name. Static Registration
 * objects fill the table before main runs, and main passes on the remaining arguments and returns
 * the command's status. The stop signal helpers work as a pair: block first, then wait.
 */
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>

#include "diag/diag.h"

namespace cloistra::diag {
namespace {

struct Entry {
  const char* synopsis;
  Command run;
};

// A function-local static is built on first use, so it is ready whichever source file's
// Registration is constructed first.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r;
  return r;
}

int usage() {
  std::fprintf(stderr, "Usage: cloistra-diag COMMAND [ARG]...\n\nCommands:\n");
  for (const auto& [name, e] : registry()) std::fprintf(stderr, "  %s\n", e.synopsis);
  return 2;
}

}  // namespace

Registration::Registration(const char* name, const char* synopsis, Command run) {
  // emplace keeps the first entry if a name is registered twice.
  registry().emplace(name, Entry{synopsis, run});
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait needs the signals blocked beforehand.
  sigwait(&set, &sig);
  return sig;
}

}  // namespace cloistra::diag

int main(int argc, char** argv) {
  // A peer that goes away must show up as a write error, not kill us.
  signal(SIGPIPE, SIG_IGN);
  using cloistra::diag::registry;
  if (argc < 2) return cloistra::diag::usage();
  auto it = registry().find(argv[1]);
  if (it == registry().end()) return cloistra::diag::usage();
  // Empty when only the command name was given.
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.run(args);
}
