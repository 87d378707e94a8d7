// End-to-end helper: the test daemon as a user's own daemon, the kind the
// launcher attaches to instead of starting one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testdaemon.h"

namespace cloistra::e2e {

// Unix SOCKS and control ports, the marker and the data directory in `dir`,
// the network on from the start (no controller drives a bootstrap).
inline std::string SystemDaemonConfig(const std::string& dir) {
  return fmt::format(
      "SocksPort unix:{0}/socks\nControlPort unix:{0}/control\nControlPortWriteToFile {0}/control_port\n"
      "DataDirectory {0}/data\n",
      dir);
}

// Such a daemon as a machine's system daemon would reach the update
// service: the kerrow name mapped to the mirror's plain HTTP port, the
// bootstrap over at once.
inline std::unique_ptr<fixture::TestDaemon> StartMirrorDaemon(int mirrorHTTPPort) {
  return std::make_unique<fixture::TestDaemon>(
      SystemDaemonConfig,
      std::vector<std::string>{"--bootstrap-step-ms", "1", "--map-host",
                               fmt::format("updatesmirror.kerrow={}", mirrorHTTPPort)});
}

}  // namespace cloistra::e2e
