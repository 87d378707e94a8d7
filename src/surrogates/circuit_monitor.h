// The circuit monitor: the browser's own circuits for the control-port
// surrogate, and their SENTCONNECT events for its subscribers.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/error.h"
#include "surrogates/daemon.h"
#include "surrogates/socks_proxy.h"

namespace cloistra::surrogates {

class ctrlProxyConn;

// Keeps the browser's own circuits (those under the current isolation tag)
// and passes SENTCONNECT events on them to subscribed browser connections.
class circuitMonitor {
 public:
  static Result<std::shared_ptr<circuitMonitor>> init(std::shared_ptr<Daemon> daemon, std::shared_ptr<socksProxy> socks);
  ~circuitMonitor();

  std::shared_ptr<const std::vector<std::string>> getCircuitStatus();
  void registerConn(const std::shared_ptr<ctrlProxyConn>& c);
  void deregisterConn(const std::shared_ptr<ctrlProxyConn>& c);
  // Refreshes the list; whether `circ` is among the browser's circuits.
  Result<bool> updateCircuitStatus(std::uint64_t circ);
  // Waits for the event thread, which ends when the event queue closes.
  void stop();

 private:
  circuitMonitor() = default;
  void eventLoop();

  std::mutex mu_;  // taken before a connection's write lock, never after
  std::shared_ptr<Daemon> daemon_;
  std::shared_ptr<socksProxy> socks_;
  std::shared_ptr<Chan<controlport::Response>> events_;
  std::shared_ptr<const std::vector<std::string>> circs_ = std::make_shared<std::vector<std::string>>();
  std::list<std::shared_ptr<ctrlProxyConn>> conns_;
  std::thread thread_;
};

}  // namespace cloistra::surrogates
