// What the configuration dialog edits, apart from its widgets: the values as
// the user entered them, and the rules by which they become the
// configuration. The dialog only moves text between its widgets and this
// form, so every rule is tested without a display.
#pragma once

#include <string>

#include "config/config.h"
#include "core/error.h"

namespace cloistra::ui {

struct ConfigForm {
  bool useProxy = false;
  std::string proxyType;
  std::string proxyAddress, proxyPort, proxyUsername, proxyPassword;
  bool useBridges = false;
  std::string internalBridgeType;
  bool useCustomBridges = false;
  std::string customBridges;
  bool pulseAudio = false, avCodec = false, circuitDisplay = false, amnesiacProfile = false;
  std::string display, downloadsDir, desktopDir;
};

// The form as the dialog shows it the first time: the configuration's values,
// with the first proxy type when none is set and "quenn" when no built-in
// bridge type is.
ConfigForm FormFromConfig(const config::Config& cfg);

// Whether the advanced rows are shown: an advanced option is in use, or the
// user asked for them (-advanced).
bool ShowAdvanced(const config::Config& cfg, bool advancedOption);

// Stores the form into the configuration in the dialog's order, unsaved.
// The first bad value ends it with its message ("Malformed proxy address:
// '...'", "Malformed proxy port: '...'", "Both a proxy username and password
// must be specified.", the bridge lines' messages), leaving what was stored
// before it changed in memory and unsaved. With "SOCKS 4" the form's user
// name and password are emptied, as the dialog's entries are.
Status StoreConfigForm(config::Config& cfg, ConfigForm& form);

// StoreConfigForm, then saves the configuration.
Status ApplyConfigForm(config::Config& cfg, ConfigForm& form);

}  // namespace cloistra::ui
