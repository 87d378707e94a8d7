// install [--force]: the install workflow against the deployment's mirror.
#include <cstdio>

#include "diag/workflow.h"

namespace cloistra::diag {
namespace {

// The work itself is c.DoInstall; this function only parses the flag and hands RunWorkflow its
// callbacks.
int cmdInstall(const std::vector<std::string>& args) {
  bool force = false;
  for (const std::string& a : args) {
    if (a != "--force") {
      std::fprintf(stderr, "usage: cloistra-diag install [--force]\n");
      return 2;
    }
    force = true;
  }
  // The flag is or-ed in, so a ForceInstall that is already true stays true when --force is
  // absent.
  return RunWorkflow([](ui::Common& c, async::Async& task) { c.DoInstall(task); },
                     [force](ui::Common& c) { c.ForceInstall = c.ForceInstall || force; },
                     [](ui::Common& c) { std::printf("installed %s\n", c.Manif->Version.c_str()); });
}

const Registration reg("install", "install [--force]     install the bundle as the install dialog does", cmdInstall);

}  // namespace
}  // namespace cloistra::diag
