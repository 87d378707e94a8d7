// What an installation writes into a bundle besides its own files.
#pragma once

#include <string>

#include "config/config.h"
#include "core/error.h"

namespace cloistra::ui {

// Writes the browser preference overrides (the embedded
// "installer/autoconfig.js" as Browser/defaults/pref/autoconfig.js and
// "installer/mozilla.cfg" as Browser/mozilla.cfg), each 0600, into the bundle
// tree at `bundleDir`. The directories must exist; the first error stops.
Status writeAutoconfigTo(const std::string& bundleDir);
// The same for the installed bundle.
Status writeAutoconfig(const config::Config& cfg);

}  // namespace cloistra::ui
