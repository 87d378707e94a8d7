// veskrc: the daemon configuration a launch would generate.
#include <cstdio>

#include "config/config.h"
#include "diag/diag.h"
#include "launcher/tables.h"
#include "vesk/veskrc.h"

namespace cloistra::diag {
namespace {

// Uses the same steps as the daemon command, New and then CfgToSandboxVeskrc, but stops at
// printing the text, so no daemon is started.
int cmdVeskrc(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag veskrc\n");
    return 2;
  }
  const auto& tables = ui::Tables();
  // The configuration has to load first; an error here or in the conversion goes to stderr with
  // status 1, leaving stdout empty.
  auto cfg = config::New(tables.Version);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().What().c_str());
    return 1;
  }
  auto rc = vesk::CfgToSandboxVeskrc(**cfg, tables.Bridges);
  if (!rc) {
    std::fprintf(stderr, "%s\n", rc.error().What().c_str());
    return 1;
  }
  // Succeeds only if all bytes were written and flushed.
  return std::fwrite(rc->data(), 1, rc->size(), stdout) == rc->size() && std::fflush(stdout) == 0 ? 0 : 1;
}

const Registration reg("veskrc", "veskrc                print the daemon configuration made from the user's settings",
                       cmdVeskrc);

}  // namespace
}  // namespace cloistra::diag
