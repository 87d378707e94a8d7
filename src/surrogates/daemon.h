// What the surrogates need of the daemon behind them. The daemon handle
// gives it; browser connections and the circuit monitor may outlive the
// handle, so they hold it shared, and once the handle has shut down every
// call fails with the handle's "not running" error.
#pragma once

#include <memory>
#include <string>

#include "controlport/conn.h"
#include "core/chan.h"
#include "core/error.h"

namespace cloistra::surrogates {

class Daemon {
 public:
  virtual ~Daemon() = default;

  // Sends `cmd` under the handle's lock and returns the daemon's reply,
  // refusals included (check Ok()); an error means no reply could be had.
  virtual Result<controlport::Response> Exchange(const std::string& cmd) = 0;
  // The daemon's version as its PROTOCOLINFO names it.
  virtual Result<std::string> Version() = 0;
  // Keeps the daemon's STREAM events from now on and gives the queue they
  // arrive on; the handle closes it when it shuts down.
  virtual std::shared_ptr<Chan<controlport::Response>> StreamEvents() = 0;
};

}  // namespace cloistra::surrogates
