// The surrogates through which the browser reaches the daemon: the SOCKS
// surrogate with its isolation tag, the passthrough proxy for other programs
// on the host, the control-port surrogate and its circuit monitor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "vesk/ctrl_filter.h"
#include "net/listener.h"
#include "net/relay.h"
#include "net/socket.h"
#include "vesk/status.h"
#include "vesk/vesk.h"

namespace cloistra::vesk {

using ReplyCode = std::uint8_t;
// The SOCKS reply code the browser gets when re-issuing its request with
// command `cmd` to the daemon failed with `e`.
ReplyCode socksReplyCodeFor(const Error& e, std::uint8_t cmd);

// SOCKS5 server on a unix socket in the runtime directory. Each browser
// connection is re-issued to the daemon with the isolation tag appended to
// its password, so a new tag moves later connections to new circuits.
class socksProxy : public std::enable_shared_from_this<socksProxy> {
 public:
  static Result<std::shared_ptr<socksProxy>> launch(config::Config& cfg, Vesk& vesk);
  ~socksProxy();

  // Draws a new tag; on failure the old one stays.
  Status newTag();
  // ":" and the current tag.
  std::string getTag() const;
  const std::string& path() const { return sPath_; }
  void close();

 private:
  socksProxy() = default;
  void handle(UniqueFd conn);

  mutable std::shared_mutex mu_;  // guards tag_
  std::string sPath_;
  std::string sNet_, sAddr_;
  std::string tag_;
  std::unique_ptr<net::Listener> l_;
};

// Relays bytes unchanged between a TCP listener and the daemon's SOCKS listener.
class passthroughProxy {
 public:
  static Result<std::unique_ptr<passthroughProxy>> launch(std::string_view network, std::string_view address,
                                                          std::string upNet, std::string upAddr);
  void close() { l_->Close(); }
  std::string address() const { return l_->Address(); }

 private:
  std::unique_ptr<net::Listener> l_;
};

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

// Keeps the browser's own circuits (those under the current isolation tag)
// and passes SENTCONNECT events on them to subscribed browser connections.
class circuitMonitor {
 public:
  static Result<std::shared_ptr<circuitMonitor>> init(Vesk& vesk, std::shared_ptr<socksProxy> socks);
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
  std::shared_ptr<daemonLink> link_;
  std::shared_ptr<socksProxy> socks_;
  std::shared_ptr<Chan<controlport::Response>> events_;
  std::shared_ptr<const std::vector<std::string>> circs_ = std::make_shared<std::vector<std::string>>();
  std::list<std::shared_ptr<ctrlProxyConn>> conns_;
  std::thread thread_;
};

// Filtering control-port server on a unix socket in the runtime directory.
class ctrlProxy : public std::enable_shared_from_this<ctrlProxy> {
 public:
  static Result<std::shared_ptr<ctrlProxy>> launch(config::Config& cfg, Vesk& vesk, std::shared_ptr<socksProxy> socks);
  const std::string& path() const { return cPath_; }
  void close();

 private:
  friend class ctrlProxyConn;
  ctrlProxy() = default;

  std::string cPath_;
  std::shared_ptr<socksProxy> socks_;
  std::shared_ptr<daemonLink> link_;
  std::string veskVersion_;
  std::shared_ptr<circuitMonitor> circuitMonitor_;
  std::unique_ptr<net::Listener> l_;
};

}  // namespace cloistra::vesk
