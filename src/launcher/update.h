// The checks an update archive passes before the updater sees it.
#pragma once

#include <string_view>

#include "core/error.h"
#include "installer/metadata.h"

namespace cloistra::ui {

// The archive `mar`, downloaded for `patch` of `entry`: its length must be
// the patch's size, its SHA-512 digest (the only accepted one) the patch's,
// its signature one of the deployment's certificates, and the version its
// signed product information names the entry's AppVersion.
Status CheckUpdateArchive(const installer::UpdateEntry& entry, const installer::Patch& patch, std::string_view mar);

}  // namespace cloistra::ui
