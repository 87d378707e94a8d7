// The launcher's handle on one vesk daemon: a system daemon it only attaches
// to, or the sandboxed daemon it started. The handle owns the control
// connection, drives the sandboxed daemon's bootstrap, runs the surrogates
// through which the browser reaches the daemon, and tears it all down.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/async.h"
#include "config/config.h"
#include "controlport/conn.h"
#include "core/chan.h"
#include "core/error.h"
#include "process/process.h"
#include "socks5/dialer.h"
#include "surrogates/daemon.h"

namespace cloistra::surrogates {
class socksProxy;
class passthroughProxy;
class ctrlProxy;
}  // namespace cloistra::surrogates

namespace cloistra::vesk {

extern const Error& ErrVeskNotRunning;  // "vesk not running"

// Which events the forwarder keeps; the rest are dropped at once, so that
// events nobody waits for can never hold anything back.
enum class Wanted { kNone, kBootstrap, kStreams };

// The control connection behind the handle's lock and the daemon's event
// queue: what the surrogates see of the daemon. Surrogate connections and
// the circuit monitor share it and may outlive the handle; once the handle
// shut down, every exchange fails with ErrVeskNotRunning.
class daemonLink final : public surrogates::Daemon {
 public:
  Result<controlport::Response> Exchange(const std::string& cmd) override;
  Result<std::string> Version() override;
  std::shared_ptr<Chan<controlport::Response>> StreamEvents() override;

 private:
  friend class Vesk;
  // Sets (or clears) the connection; `mu` is held.
  void setLocked(std::shared_ptr<controlport::Conn> c);
  // Closes the connection without `mu`, ending an exchange that holds it
  // while the daemon does not answer.
  void breakExchange();

  std::mutex mu;  // held across every exchange and across Shutdown
  std::shared_ptr<controlport::Conn> ctrl;
  std::mutex spareMu;  // guards `spare`, held only briefly
  std::shared_ptr<controlport::Conn> spare;  // `ctrl`, for breakExchange
  // The events that the bootstrap or, later, the circuit monitor wants.
  const std::shared_ptr<Chan<controlport::Response>> events = std::make_shared<Chan<controlport::Response>>(16);
  std::atomic<Wanted> wanted{Wanted::kNone};
};

class Vesk {
 public:
  // Attaches to the daemon at the configuration's system control port
  // (NULL or SAFECOOKIE authentication) and launches the surrogates.
  static Result<std::unique_ptr<Vesk>> NewSystemVesk(config::Config& cfg);
  // Wraps the sandboxed daemon's container; nothing is opened yet.
  static std::unique_ptr<Vesk> NewSandboxedVesk(config::Config& cfg, std::shared_ptr<process::Process> process);

  ~Vesk();
  Vesk(const Vesk&) = delete;
  Vesk& operator=(const Vesk&) = delete;

  // Connects to the sandboxed daemon once its marker appears, takes
  // ownership of it, enables its network, follows the bootstrap to 100
  // percent while reporting progress on `task`, then launches the surrogates.
  // A failure leaves the handle as it was; the caller shuts it down. A
  // cancel of `task`, or a Shutdown from another thread, ends it at once
  // with the cancel error, whatever the daemon has left unanswered.
  Status DoBootstrap(config::Config& cfg, async::Async& task);

  // HALT (for a sandboxed daemon), at most 5 seconds for its reply and the
  // process's exit together, then kill; surrogates closed, socket files
  // removed. An exchange that holds the lock gets 5 seconds before its
  // connection is closed. Safe to call again, and from another thread while
  // DoBootstrap runs.
  void Shutdown();

  bool IsSystem() const { return isSystem_; }
  // The daemon's SOCKS listener: (network, address).
  Result<std::pair<std::string, std::string>> SocksPort();
  // A SOCKS5 dialer straight to the daemon's listener for the launcher's own
  // downloads, under credentials of its own ("cloistra", "isolation:<pid>"),
  // so the daemon keeps them on circuits apart from the browser's.
  Result<socks5::Dialer> Dialer();
  // Valid once the surrogates were launched.
  std::string SocksSurrogatePath() const;
  std::string CtrlSurrogatePath() const;

  // NEWNYM under the handle's lock; a refusal is an error.
  Status newnym();

  // Test seams: the bootstrap's clock tick (1 second) and HALT's grace
  // period (5 seconds).
  void setTimingForTest(std::chrono::milliseconds tick, std::chrono::milliseconds haltGrace) {
    tick_ = tick;
    haltGrace_ = haltGrace;
  }

 private:
  Vesk(bool isSystem, std::shared_ptr<process::Process> process);

  void startEventForwarder();
  Status launchSurrogates(config::Config& cfg);
  Status bootstrap(config::Config& cfg, async::Async& task);
  Status waitForMarker(config::Config& cfg, async::Async& task);
  Status bootstrapLoop(async::Async& task, process::Process* proc);
  Status request(const std::shared_ptr<controlport::Conn>& c, const std::string& cmd);

  const std::shared_ptr<daemonLink> link_ = std::make_shared<daemonLink>();
  const bool isSystem_;
  bool isBootstrapped_;
  std::shared_ptr<process::Process> process_;
  std::thread forwarder_;
  std::string socksNet_, socksAddr_;
  std::string ctrlAddr_;
  bool shutDown_ = false;  // guarded by the link's lock, like the surrogates
  std::string socksPath_, ctrlPath_;  // set once, when the surrogates launch
  std::shared_ptr<surrogates::ctrlProxy> ctrlSurrogate_;
  std::shared_ptr<surrogates::socksProxy> socksSurrogate_;
  std::unique_ptr<surrogates::passthroughProxy> socksPassthrough_;
  std::vector<std::string> unlinkOnExit_;
  std::chrono::milliseconds tick_{1000};
  std::chrono::milliseconds haltGrace_{5000};
};

}  // namespace cloistra::vesk
