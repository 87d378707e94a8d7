// daemon: start, bootstrap and serve the sandboxed daemon as a launch does,
// until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "async/async.h"
#include "config/config.h"
#include "core/fsutil.h"
#include "diag/diag.h"
#include "containers/containers.h"
#include "launcher/tables.h"
#include "vesk/veskrc.h"
#include "vesk/vesk.h"

namespace cloistra::diag {
namespace {

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.What().c_str());
  return 1;
}

int cmdDaemon(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag daemon\n");
    return 2;
  }
  BlockStopSignals();
  const auto& tables = ui::Tables();
  auto cfg = config::New(tables.Version);
  if (!cfg) return fail(cfg.error());
  config::Config& c = **cfg;
  if (auto s = MkdirAll(c.RuntimeDir, 0700); !s) return fail(s.error());
  auto rc = vesk::CfgToSandboxVeskrc(c, tables.Bridges);
  if (!rc) return fail(rc.error());
  ::unlink(JoinPath(c.VeskDataDir, "control_port").c_str());
  auto proc = containers::RunVesk(c, nullptr, *rc);
  if (!proc) return fail(proc.error());
  auto v = vesk::Vesk::NewSandboxedVesk(c, *proc);

  // A stop signal during the bootstrap cancels it; afterwards it ends the run.
  async::Async task;
  task.UpdateProgress = [](const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  };
  std::atomic<bool> stopped{false};
  std::thread watcher([&] {
    WaitForStopSignal();
    stopped = true;
    task.RequestCancel();
  });
  auto boot = v->DoBootstrap(c, task);
  if (!boot) {
    v->Shutdown();
    // Read before the watcher is woken: waking it marks the run stopped too.
    const bool byUser = stopped;
    if (!byUser) ::kill(::getpid(), SIGTERM);
    watcher.join();
    return byUser ? 0 : fail(boot.error());
  }
  std::printf("socks: %s\ncontrol: %s\n", v->SocksSurrogatePath().c_str(), v->CtrlSurrogatePath().c_str());
  std::fflush(stdout);
  watcher.join();
  v->Shutdown();
  return 0;
}

const Registration reg("daemon", "daemon                run the sandboxed daemon and its surrogates until a stop signal",
                       cmdDaemon);

}  // namespace
}  // namespace cloistra::diag
