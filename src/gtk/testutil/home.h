// A fresh user home in which the full stand-in bundle is installed and
// configured, so that a start of the launcher goes straight to the launch:
// the test daemon as the bundle's daemon, Debian's firefox-esr as its
// browser, a manifest matching the configuration, a recent update check and
// the first launch behind.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace cloistra::ui::testing {

class InstalledHome {
 public:
  // Errors when the full bundle tree was not built (no firefox-esr).
  static Result<std::unique_ptr<InstalledHome>> Make();
  ~InstalledHome();
  InstalledHome(const InstalledHome&) = delete;
  InstalledHome& operator=(const InstalledHome&) = delete;

  // Extra switches for the test daemon ("vesk.switches" beside it).
  Status DaemonSwitches(const std::string& switches) const;
  // The page the browser opens at its start.
  Status SetHomepage(const std::string& url) const;
  // HOME, XDG_RUNTIME_DIR and the given DISPLAY, as NAME=VALUE entries.
  std::vector<std::string> Env(const std::string& display) const;
  // Points this process's own environment at the home.
  void Enter(const std::string& display) const;

  std::string root, data, bundle;

 private:
  InstalledHome() = default;
};

}  // namespace cloistra::ui::testing
