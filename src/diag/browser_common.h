// What the two browser subcommands share: the surrogate sockets named on
// the command line (or the ones a `daemon` or `attach` of the same user
// serves), and the configuration and manifest a launch would use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "containers/browser.h"
#include "core/error.h"

namespace cloistra::diag {

struct browserArgs {
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<config::Manifest> manifest;  // null when none is installed
  containers::surrogateSockets sockets;
  // After "--": a program to run in the browser's place, the same way.
  std::vector<std::string> program;
};

// Parses [--socks PATH] [--control PATH] [-- PROGRAM [ARG]...].
Result<browserArgs> parseBrowserArgs(const std::vector<std::string>& args, bool allowProgram);

}  // namespace cloistra::diag
