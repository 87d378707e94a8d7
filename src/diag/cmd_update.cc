// update-check and update: the update workflow through the daemon (the
// system one named by VESK_CONTROL_PORT, else the installed bundle's own).
#include <cstdio>

#include "diag/workflow.h"

namespace cloistra::diag {
namespace {

// Only checks that there are no arguments, whatever the name suggests. It returns 0 to go on or 2
// after printing the usage, which the callers pass on as the exit status.
int needsBundle(const std::vector<std::string>& args, const char* name) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag %s\n", name);
    return 2;
  }
  return 0;
}

int cmdUpdateCheck(const std::vector<std::string>& args) {
  if (int rc = needsBundle(args, "update-check")) return rc;
  // Declared outside the callbacks because the first fills it and the last reads it.
  std::optional<installer::UpdateEntry> found;
  return RunWorkflow(
      [&](ui::Common& c, async::Async& task) {
        if (c.NeedsInstall()) {
          // The work reports failure through task.Err, as it has no return value.
          task.Err = Error("launch failed, installation required");
          return;
        }
        // A false return stops the work before the update check, which comes after the daemon
        // launch.
        if (!c.launchVesk(task, false)) return;
        found = c.CheckUpdate(task);
      },
      nullptr,
      [&](ui::Common& c) {
        // No entry means that the installed version is reported as current.
        if (found) {
          std::printf("update available: %s (installed %s)\n", found->DisplayVersion.c_str(), c.Manif->Version.c_str());
        } else {
          std::printf("current: %s\n", c.Manif->Version.c_str());
        }
      });
}

int cmdUpdate(const std::vector<std::string>& args) {
  if (int rc = needsBundle(args, "update")) return rc;
  return RunWorkflow(
      [](ui::Common& c, async::Async& task) {
        // The same order as in cmdUpdateCheck: installed bundle, then daemon, then update.
        if (c.NeedsInstall()) {
          task.Err = Error("launch failed, installation required");
          return;
        }
        if (!c.launchVesk(task, false)) return;
        // The closing callback reads the version from c.Manif afterwards, not from a value
        // returned here.
        c.doUpdate(task);
      },
      nullptr, [](ui::Common& c) { std::printf("version: %s\n", c.Manif->Version.c_str()); });
}

const Registration check("update-check", "update-check          ask the update service whether a newer bundle exists",
                         cmdUpdateCheck);
const Registration update("update", "update                check, fetch and apply an update as a launch does",
                          cmdUpdate);

}  // namespace
}  // namespace cloistra::diag
