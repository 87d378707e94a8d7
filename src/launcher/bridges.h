// The user's own bridge lines, as the configuration dialog takes them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cloistra::ui {

// Checks and normalises custom bridge text: blank lines dropped, each line
// trimmed and prefixed with "Bridge " unless its first word already is
// "bridge" (in any case, then taken as it is); lines joined with line feeds.
// A line is an IP address with port, or a built-in transport name followed
// by one. The first bad line fails with its message; nothing is returned
// with an error.
Result<std::string> ValidateBridgeLines(std::string_view text);

}  // namespace cloistra::ui
