// The daemon's container and the updater's container.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "process/process.h"

namespace cloistra::vesk {

// Prepares the updater's staging directory: a copy of the bundle's updater
// (with the bundle copy's permission bits when newly created) and the
// update archive (0600).
Status stageUpdate(const std::string& updateDir, const std::string& installDir, std::string_view mar);

// Reads the updater's verdict from "update.status" in `updateDir`: success
// removes the staging directory; anything but "succeeded" leaves it in place
// for inspection and fails with "failed to apply update: <status>".
Status finishUpdate(const std::string& updateDir);

}  // namespace cloistra::vesk
