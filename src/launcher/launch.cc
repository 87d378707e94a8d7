// The launch workflow: the daemon (attached or started and bootstrapped),
// a due update, then the browser's container.
#include "core/log.h"
#include "launcher/common.h"
#include "containers/browser.h"

namespace cloistra::ui {

void Common::DoLaunch(async::Async& task, bool checkUpdate) {
  launchSteps(task, checkUpdate);
  (void)task.Done.TrySend(true);
}

void Common::launchSteps(async::Async& task, bool checkUpdate) {
  workScope scope(*this, task);
  task.Err.reset();
  if (scope.late()) {
    task.Err = async::ErrCanceled;
    return;
  }
  log::Printf("launch: Starting.");
  [&] {
    if (NeedsInstall()) {
      task.Err = Error("launch failed, installation required");
      return;
    }
    log::Printf("launch: Connecting to the Vesk network.");
    task.Progress("Connecting to the Vesk network.");
    if (!launchVesk(task, false)) return;
    if (checkUpdate) {
      doUpdate(task);
      if (task.Err) return;
    }
    log::Printf("launch: Starting Vesk Browser.");
    task.Progress("Starting Vesk Browser.");
    auto browser = containers::RunVeskBrowser(*Cfg, Manif.get(), *vesk);
    if (!browser) {
      task.Err = browser.error();
      return;
    }
    Sandbox = std::move(*browser);
    // The next start is a restart after an update, hours away if ever: the
    // library cache and closure (about 0.2 MB) are not worth keeping until
    // then, when reading them again costs little next to the update.
    containers::DropLaunchCaches();
  }();

  (void)task.Cancel.TryRecv();
  if (task.Err) {
    log::Printf("launch: Failing with error: {}", task.Err->What());
    if (vesk) {
      vesk->Shutdown();
      vesk.reset();
    }
  } else {
    log::Printf("launch: Complete.");
  }
}

}  // namespace cloistra::ui
