// The daemon step shared by the launch, install and update workflows, and
// the way those workflows reach the network through the daemon.
#include <unistd.h>

#include "core/fsutil.h"
#include "core/log.h"
#include "launcher/common.h"
#include "launcher/tables.h"
#include "containers/containers.h"
#include "vesk/veskrc.h"

namespace cloistra::ui {

Status Common::launchVesk(async::Async& task, bool forInstall) {
  Status s = [&]() -> Status {
    if (vesk && !NoKillVesk) {
      log::Print("launch: Shutting down old vesk.");
      vesk->Shutdown();
      vesk.reset();
    }
    if (vesk) {
      log::Print("launch: Reusing old vesk.");
      NoKillVesk = false;
    } else if (Cfg->UseSystemVesk) {
      vesk = TRY(vesk::Vesk::NewSystemVesk(*Cfg));
    } else if (forInstall) {
      if (!NeedsInstall() && !ForceInstall) return Fail(Error("vesk bootstrap would be skipped, when we could launch"));
      // The daemon comes with the bundle about to be installed: the
      // installation downloads over direct connections.
    } else {
      std::string veskrc = TRY(vesk::CfgToSandboxVeskrc(*Cfg, Tables().Bridges));
      // A marker left by an earlier daemon must not be taken for this one's.
      (void)::unlink(JoinPath(Cfg->VeskDataDir, "control_port").c_str());
      task.Progress("Launching Vesk executable.");
      std::shared_ptr<process::Process> proc = TRY(containers::RunVesk(*Cfg, Manif.get(), veskrc));
      task.Progress("Waiting on Vesk bootstrap.");
      vesk = vesk::Vesk::NewSandboxedVesk(*Cfg, std::move(proc));
      TRY(vesk->DoBootstrap(*Cfg, task));
    }
    if (!vesk && !forInstall) return Fail(vesk::ErrVeskNotRunning);
    return {};
  }();
  if (!s) {
    task.Err = s.error();
    if (vesk) {
      vesk->Shutdown();
      vesk.reset();
    }
  }
  return s;
}

Result<download::SocksProxy> Common::getVeskDialFunc() {
  if (!vesk) return Fail(vesk::ErrVeskNotRunning);
  socks5::Dialer d = TRY(vesk->Dialer());
  download::SocksProxy p{d.network, d.address, "", ""};
  if (d.auth) {
    p.Username = d.auth->Uname;
    p.Password = d.auth->Passwd;
  }
  return p;
}

}  // namespace cloistra::ui
