/*
 * Runs the shared launcher logic, then takes the first outcome that applies: version request,
 * hardened bundle, install, configuration, launch. A failed common run is logged and its error
 * returned; the other outcomes return success.
 */
#include "console/console.h"

#include "core/log.h"

namespace cloistra::ui {

Status ConsoleUI::Run() {
  if (auto s = common_.Run(); !s) {
    log::Printf("ui: would show the error box: Failed to run common UI: {}", s.error());
    return s;
  }
  if (common_.PrintVersion) return {};
  Common& c = common_;
  if (c.WasHardened) {
    log::Printf("ui: Previous `hardened` bundle detected");
    log::Printf("ui: would ask whether to replace the discontinued hardened bundle; ending the run");
    return {};
  }
  // Install outranks configuration: with ForceInstall and ForceConfig both set, just the install
  // dialog is logged.
  if (c.NeedsInstall() || c.ForceInstall) {
    log::Printf("ui: would show the install dialog (channel {}, locale {}); ending the run", c.Cfg->Channel,
                c.Cfg->Locale);
    c.Cfg->ResetDirty();
    return {};
  }
  if (c.ForceConfig || c.Cfg->FirstLaunch) {
    log::Printf("ui: would show the configuration dialog; ending the run");
    c.Cfg->ResetDirty();
    return {};
  }
  log::Printf("ui: would launch Vesk Browser {} ({}, {}); ending the run", c.Manif->Version, c.Manif->Channel,
              c.Manif->Locale);
  return {};
}

}  // namespace cloistra::ui
