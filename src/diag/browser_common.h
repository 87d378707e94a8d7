// What the two browser subcommands share: the surrogate sockets named on
// the command line (or the ones a `daemon` or `attach` of the same user
// serves), and the configuration and manifest a launch would use.
#pragma once

#include <expected>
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

// The browser's container made ready from the command line, with what it
// was made from (the launch refers to the configuration).
struct preparedBrowser {
  browserArgs args;
  containers::browserLaunch launch;
};

// parseBrowserArgs and the container's preparation. What went wrong is
// printed on standard error (with `usage` for a bad command line) and the
// error is the command's exit status: 2 for the command line, 1 otherwise.
std::expected<preparedBrowser, int> prepareBrowser(const std::vector<std::string>& args, bool allowProgram,
                                                   const char* usage);

}  // namespace cloistra::diag
