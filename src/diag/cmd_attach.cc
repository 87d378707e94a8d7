// attach: serve the surrogates for a running daemon, as the launcher does
// for a system daemon, until SIGINT or SIGTERM.
#include <cstdio>

#include "config/config.h"
#include "core/fsutil.h"
#include "diag/diag.h"
#include "launcher/tables.h"
#include "vesk/vesk.h"

namespace cloistra::diag {
namespace {

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.What().c_str());
  return 1;
}

int cmdAttach(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: cloistra-diag attach ADDRESS\n");
    return 2;
  }
  // Comes before the set-up, so that a stop signal arriving meanwhile waits for WaitForStopSignal,
  // and threads started later inherit the signal mask.
  BlockStopSignals();
  auto addr = config::CheckedControlAddress(args[0]);
  if (!addr) return fail(addr.error());
  auto cfg = config::New(ui::Tables().Version);
  if (!cfg) return fail(cfg.error());
  config::Config& c = **cfg;
  // The daemon's network and address have to be in the configuration before NewSystemVesk is given
  // it.
  c.UseSystemVesk = true;
  c.SystemVeskControlNet = addr->first;
  c.SystemVeskControlAddr = addr->second;
  // Mode 0700 gives a newly made directory to its owner alone.
  if (auto s = MkdirAll(c.RuntimeDir, 0700); !s) return fail(s.error());
  auto v = vesk::Vesk::NewSystemVesk(c);
  if (!v) return fail(v.error());
  std::printf("socks: %s\ncontrol: %s\n", (*v)->SocksSurrogatePath().c_str(), (*v)->CtrlSurrogatePath().c_str());
  // Output to a pipe is buffered in full, so without the flush a script waiting for the two paths
  // would see nothing until the command ended.
  std::fflush(stdout);
  WaitForStopSignal();
  (*v)->Shutdown();
  return 0;
}

const Registration reg("attach", "attach ADDRESS        serve the surrogates for a running daemon until a stop signal",
                       cmdAttach);

}  // namespace
}  // namespace cloistra::diag
