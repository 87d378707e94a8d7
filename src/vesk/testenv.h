// Test helper: the configuration's throw-away HOME, under the name the
// daemon tests use.
#pragma once

#include "config/temphome_testing.h"

namespace cloistra::vesk {
using config::TempHome;
}  // namespace cloistra::vesk
