// The control-port surrogate: a filtering control-port server for the
// browser, answering a fixed set of commands itself or through the daemon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/fd.h"
#include "net/listener.h"
#include "surrogates/circuit_monitor.h"
#include "surrogates/ctrl_filter.h"
#include "surrogates/daemon.h"
#include "surrogates/socks_proxy.h"

namespace cloistra::surrogates {

class ctrlProxy;

// One browser connection to the control-port surrogate.
class ctrlProxyConn : public CtrlBackend, public std::enable_shared_from_this<ctrlProxyConn> {
 public:
  ctrlProxyConn(std::shared_ptr<ctrlProxy> p, UniqueFd conn) : p_(std::move(p)), appConn_(std::move(conn)) {}
  void run();
  // Writes under the connection's lock; gives up after `timeout`, ending the
  // connection, since a half-written line would leave the stream out of step.
  Status appConnWrite(std::string_view data, std::chrono::milliseconds timeout);

  bool MonitorEnabled() const override;
  const std::string& VeskVersion() const override;
  std::optional<std::vector<std::string>> GetInfo(const std::string& key) override;
  std::optional<std::vector<std::string>> GetConf(const std::string& key) override;
  bool NewNym() override;
  std::vector<std::string> CircuitStatus() override;
  void Subscribe(bool on) override;

 private:
  friend class circuitMonitor;
  // Serialises writes to the browser; taken with a time limit, so a writer
  // stuck on a browser that does not read holds nobody else up for long.
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  std::shared_ptr<ctrlProxy> p_;
  UniqueFd appConn_;
  // The connection's place among the monitor's subscribers (guarded by the
  // monitor's lock).
  std::optional<std::list<std::shared_ptr<ctrlProxyConn>>::iterator> monitorEle_;
};

// Filtering control-port server on a unix socket in the runtime directory.
class ctrlProxy : public std::enable_shared_from_this<ctrlProxy> {
 public:
  static Result<std::shared_ptr<ctrlProxy>> launch(config::Config& cfg, std::shared_ptr<Daemon> daemon,
                                                   std::shared_ptr<socksProxy> socks);
  const std::string& path() const { return cPath_; }
  void close();

 private:
  friend class ctrlProxyConn;
  ctrlProxy() = default;

  std::string cPath_;
  std::shared_ptr<socksProxy> socks_;
  std::shared_ptr<Daemon> daemon_;
  std::string veskVersion_;
  std::shared_ptr<circuitMonitor> circuitMonitor_;
  std::unique_ptr<net::Listener> l_;
};

}  // namespace cloistra::surrogates
