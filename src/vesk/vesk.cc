#include "vesk/vesk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include "core/fsutil.h"
#include "core/log.h"
#include "vesk/status.h"
#include "surrogates/circuit_status.h"
#include "surrogates/ctrl_proxy.h"
#include "surrogates/socks_proxy.h"

namespace cloistra::vesk {

const Error& ErrVeskNotRunning = *new Error("vesk not running");

namespace {

constexpr int kMarkerAttempts = 10;
// The marker holds one short line; the daemon's container writes it and may
// have written anything there, so only this much is ever read.
constexpr std::size_t kMaxMarkerBytes = 4096;
constexpr int kIdleTicks = 300;
constexpr int kPollEvery = 10;
// The daemon has as many ticks to take the control connection as it had to
// write the marker that says it listens.
constexpr int kDialTicks = kMarkerAttempts;

// Runs `wait` on a thread of its own for at most `limit`; past that runs
// `stop`, which must make `wait` return. Whether `wait` returned in time.
bool waitAtMost(std::chrono::milliseconds limit, const std::function<void()>& wait, const std::function<void()>& stop) {
  Chan<bool> done(1);
  std::thread t([&] {
    wait();
    done.TrySend(true);
  });
  bool inTime = done.RecvFor(limit).has_value();
  if (!inTime) stop();
  t.join();
  return inTime;
}

// How long a cancelled bootstrap may go on waiting for the daemon. A daemon
// that answers lets the bootstrap see the cancel long before, and keeps its
// connection for HALT.
constexpr auto kCancelGrace = std::chrono::seconds(1);

// Closes the control connection once the task has been cancelled for
// kCancelGrace, unless dismissed first: the daemon may leave any command of
// the bootstrap unanswered, and the progress dialog, once the user has
// cancelled, waits for the task. A cancel made before the watch began counts
// too: nothing takes it off the task's queue while the task runs.
class cancelBreaker {
 public:
  cancelBreaker(async::Async& task, std::shared_ptr<controlport::Conn> c)
      : thread_([this, &task, c = std::move(c)] {
          if (WaitAny({&task.Cancel, &over_}) != 0u) return;
          if (WaitAny({&over_}, kCancelGrace)) return;
          fired_ = true;
          (void)c->Close();
        }) {}
  ~cancelBreaker() { (void)dismiss(); }
  cancelBreaker(const cancelBreaker&) = delete;
  cancelBreaker& operator=(const cancelBreaker&) = delete;

  // Ends the watch; whether the connection is still whole.
  bool dismiss() {
    over_.Close();
    if (thread_.joinable()) thread_.join();
    return !fired_;
  }

 private:
  Chan<bool> over_{1};
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: it uses the members above
};

// A reply the daemon refused, as an error.
Result<controlport::Response> okOrError(Result<controlport::Response> r) {
  if (r && !r->Ok()) return Fail(r->Err.AsError());
  return r;
}

}  // namespace

Result<controlport::Response> daemonLink::Exchange(const std::string& cmd) {
  std::lock_guard l(mu);
  if (!ctrl) return Fail(ErrVeskNotRunning);
  return ctrl->Exchange("{}", cmd);
}

Result<std::string> daemonLink::Version() {
  std::shared_ptr<controlport::Conn> c;
  {
    std::lock_guard l(mu);
    c = ctrl;
  }
  if (!c) return Fail(ErrVeskNotRunning);
  return TRY(c->ProtocolInfo()).VeskVersion;
}

std::shared_ptr<Chan<controlport::Response>> daemonLink::StreamEvents() {
  wanted = Wanted::kStreams;
  return events;
}

void daemonLink::setLocked(std::shared_ptr<controlport::Conn> c) {
  ctrl = c;
  std::lock_guard l(spareMu);
  spare = std::move(c);
}

void daemonLink::breakExchange() {
  std::shared_ptr<controlport::Conn> c;
  {
    std::lock_guard l(spareMu);
    c = spare;
  }
  if (c) (void)c->Close();
}

Vesk::Vesk(bool isSystem, std::shared_ptr<process::Process> process)
    : isSystem_(isSystem), isBootstrapped_(isSystem), process_(std::move(process)) {}

Vesk::~Vesk() { Shutdown(); }

Result<std::unique_ptr<Vesk>> Vesk::NewSystemVesk(config::Config& cfg) {
  std::unique_ptr<Vesk> v(new Vesk(true, nullptr));
  // Whoever filled in the address, it is checked right before the dial.
  TRY(config::CheckControlAddress(cfg.SystemVeskControlNet, cfg.SystemVeskControlAddr));
  auto conn = TRY(controlport::Dial(cfg.SystemVeskControlNet, cfg.SystemVeskControlAddr));
  std::shared_ptr<controlport::Conn> c = std::move(conn);
  // An empty password: only NULL and SAFECOOKIE can succeed.
  if (auto s = c->Authenticate(""); !s) {
    (void)c->Close();
    return Fail(s.error());
  }
  {
    std::lock_guard l(v->link_->mu);
    v->link_->setLocked(c);
  }
  c->StartAsyncReader();
  v->startEventForwarder();
  if (auto s = v->launchSurrogates(cfg); !s) {
    (void)c->Close();
    return Fail(s.error());
  }
  return v;
}

std::unique_ptr<Vesk> Vesk::NewSandboxedVesk(config::Config& cfg, std::shared_ptr<process::Process> process) {
  std::unique_ptr<Vesk> v(new Vesk(false, std::move(process)));
  v->socksNet_ = "unix";
  v->socksAddr_ = JoinPath(cfg.VeskDataDir, "socks");
  v->ctrlAddr_ = JoinPath(cfg.VeskDataDir, "control");
  v->unlinkOnExit_ = {v->socksAddr_, v->ctrlAddr_};
  return v;
}

void Vesk::startEventForwarder() {
  std::lock_guard l(link_->mu);
  if (shutDown_ || !link_->ctrl || forwarder_.joinable()) return;
  auto c = link_->ctrl;
  forwarder_ = std::thread([this, c] {
    for (;;) {
      auto ev = c->NextEvent();
      if (!ev) break;
      bool keep = false;
      switch (link_->wanted.load()) {
        case Wanted::kBootstrap:
          keep = ev->Reply.starts_with("STATUS_CLIENT ");
          break;
        case Wanted::kStreams:
          keep = surrogates::sentConnectCircuit(ev->Reply, ev->RawLines.size()).has_value();
          break;
        case Wanted::kNone:
          break;
      }
      // Waiting here is safe: the control client keeps reading (and
      // queueing events) while a command waits for its reply, and Shutdown
      // closes the queue before it waits for this thread.
      if (keep && !link_->events->Send(std::move(*ev))) break;
    }
    link_->events->Close();
  });
}

Status Vesk::request(const std::shared_ptr<controlport::Conn>& c, const std::string& cmd) {
  TRY(c->Request("{}", cmd));
  return {};
}

Status Vesk::waitForMarker(config::Config& cfg, async::Async& task) {
  const std::string marker = JoinPath(cfg.VeskDataDir, "control_port");
  for (int attempt = 0; attempt < kMarkerAttempts; ++attempt) {
    auto text = ReadRegularFile(marker, kMaxMarkerBytes);
    if (text) {
      log::Debugf("vesk: control port is: {}", *text);
      return {};
    }
    if (text.error().Errno() != ENOENT) return Fail(text.error());
    if (attempt + 1 < kMarkerAttempts && WaitAny({&task.Cancel}, tick_)) return Fail(async::ErrCanceled);
  }
  return Fail(Error("vesk: timeout waiting for the control port"));
}

Status Vesk::DoBootstrap(config::Config& cfg, async::Async& task) {
  if (isBootstrapped_) return {};
  auto s = bootstrap(cfg, task);
  if (!s && !s.error().Is(async::ErrCanceled)) {
    // A Shutdown from another thread (the user quit) shows here in whatever
    // way it struck first: the halted process seen as a crash, a closed
    // connection, a refused poll. It is a cancel, not the daemon's fault;
    // so is the closed connection that a cancel leaves.
    if (task.CancelRequested()) return Fail(async::ErrCanceled);
    std::lock_guard l(link_->mu);
    if (shutDown_) return Fail(async::ErrCanceled);
  }
  return s;
}

Status Vesk::bootstrap(config::Config& cfg, async::Async& task) {
  // However the bootstrap ends, its status events are of no use to anyone
  // afterwards: the forwarder drops them from then on.
  struct Unwant {
    std::atomic<Wanted>& w;
    ~Unwant() {
      Wanted b = Wanted::kBootstrap;
      w.compare_exchange_strong(b, Wanted::kNone);
    }
  } unwant{link_->wanted};
  TRY(waitForMarker(cfg, task));

  task.Progress("Connecting to the Vesk Control Port.");
  std::shared_ptr<controlport::Conn> c = TRY(controlport::Dial("unix", ctrlAddr_, Clock::now() + kDialTicks * tick_));
  std::shared_ptr<process::Process> proc;
  {
    // Shutdown may run on another thread at any point of the bootstrap;
    // once it has, nothing new is attached to the handle.
    std::lock_guard l(link_->mu);
    if (shutDown_) {
      (void)c->Close();
      return Fail(ErrVeskNotRunning);
    }
    link_->setLocked(c);
    proc = process_;
  }
  cancelBreaker breaker(task, c);
  TRY(c->Authenticate(cfg.Vesk.CtrlPassword));
  log::Print("vesk: Taking ownership of the vesk process");
  // From here on the daemon exits when this connection closes.
  TRY(request(c, "TAKEOWNERSHIP"));
  link_->wanted = Wanted::kBootstrap;
  c->StartAsyncReader();
  startEventForwarder();
  TRY(request(c, "SETEVENTS STATUS_CLIENT"));
  task.Progress("Connecting to the Vesk network.");
  // Lifts the template's "DisableNetwork 1".
  TRY(request(c, "RESETCONF DisableNetwork"));
  TRY(bootstrapLoop(task, proc.get()));

  TRY(request(c, "SETEVENTS"));
  link_->wanted = Wanted::kNone;
  while (link_->events->TryRecv()) {
  }
  TRY(launchSurrogates(cfg));
  // A cancel that closed the connection just as the last reply came in.
  if (!breaker.dismiss()) return Fail(async::ErrCanceled);
  isBootstrapped_ = true;
  return {};
}

namespace {

// How long a process whose control connection ended may take to be seen
// gone before the end counts as a hangup.
constexpr auto kCrashGrace = std::chrono::milliseconds(500);

bool endsWithin(process::Process& p, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (p.Running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

Status Vesk::bootstrapLoop(async::Async& task, process::Process* proc) {
  int idle = 0, highest = 0;
  bool finished = false;
  auto show = [&](std::string_view status) {
    auto st = parseBootstrapStatus(status);
    if (st.summary) task.Progress(fmt::format("Bootstrap: {}", *st.summary));
    finished = st.finished;
    if (st.percent > highest) {
      highest = st.percent;
      idle = 0;
    }
  };
  auto nextTick = Clock::now() + tick_;
  while (idle < kIdleTicks && !finished) {
    auto ready = WaitAny({link_->events.get(), &task.Cancel}, nextTick - Clock::now());
    if (ready && *ready == 1) break;  // cancelled
    if (ready) {
      auto ev = link_->events->TryRecv();
      if (!ev) {
        // The control connection ended: the daemon's failure, not a cancel
        // by the user, unless a Shutdown caused it (DoBootstrap). A daemon
        // that died takes the connection down long before the next tick
        // would see the process gone; it is reported as the crash it is.
        if (proc && endsWithin(*proc, kCrashGrace)) return Fail(Error("vesk process appears to have crashed."));
        return Fail(Error("vesk: control connection closed during bootstrap"));
      }
      constexpr std::string_view kPrefix = "STATUS_CLIENT ";
      if (ev->Reply.starts_with(kPrefix)) show(std::string_view(ev->Reply).substr(kPrefix.size()));
      continue;
    }
    nextTick += tick_;
    if (!proc || !proc->Running()) return Fail(Error("vesk process appears to have crashed."));
    if (++idle % kPollEvery != 0) continue;
    auto r = TRY(okOrError(link_->Exchange("GETINFO status/bootstrap-phase")));
    // A reply without data carries no progress.
    if (!r.Data.empty()) {
      constexpr std::string_view kKey = "status/bootstrap-phase=";
      std::string_view d = r.Data.front();
      if (d.starts_with(kKey)) d.remove_prefix(kKey.size());
      show(d);
    }
  }
  if (finished) return {};
  if (idle < kIdleTicks) return Fail(async::ErrCanceled);
  return Fail(Error("vesk: timeout connecting to the vesk network"));
}

Status Vesk::launchSurrogates(config::Config& cfg) {
  auto [upNet, upAddr] = TRY(SocksPort());
  auto socks = TRY(surrogates::socksProxy::launch(cfg, upNet, upAddr));
  auto ctrl = surrogates::ctrlProxy::launch(cfg, link_, socks);
  if (!ctrl) {
    socks->close();
    return Fail(ctrl.error());
  }
  std::unique_ptr<surrogates::passthroughProxy> passthrough;
  if (!isSystem_) {
    auto pass = surrogates::passthroughProxy::launch("tcp", "127.0.0.1:9150", upNet, upAddr);
    if (!pass) {
      log::Printf("vesk: Failed to open SOCKS passthrough listener: {}", pass.error());
    } else {
      passthrough = std::move(*pass);
      log::Printf("vesk: Opened SOCKS passthrough listener: {}", "127.0.0.1:9150");
    }
  }
  {
    std::lock_guard l(link_->mu);
    if (!shutDown_) {
      socksPath_ = socks->path();
      ctrlPath_ = (*ctrl)->path();
      socksSurrogate_ = std::move(socks);
      ctrlSurrogate_ = std::move(*ctrl);
      socksPassthrough_ = std::move(passthrough);
      return {};
    }
  }
  // Shutdown ran meanwhile (the user quit during the bootstrap): what was
  // just opened must not outlive it. Closed outside the lock, as in Shutdown:
  // the circuit monitor joined here may be waiting for it.
  (*ctrl)->close();
  socks->close();
  if (passthrough) passthrough->close();
  return Fail(ErrVeskNotRunning);
}

Result<std::pair<std::string, std::string>> Vesk::SocksPort() {
  std::lock_guard l(link_->mu);
  if (!link_->ctrl) return Fail(ErrVeskNotRunning);
  if (socksNet_.empty() && socksAddr_.empty()) {
    auto r = link_->ctrl->SocksPort();
    if (!r) return Fail(r.error());
    socksNet_ = r->first;
    socksAddr_ = r->second;
  }
  return std::pair{socksNet_, socksAddr_};
}

Result<socks5::Dialer> Vesk::Dialer() {
  auto [net, addr] = TRY(SocksPort());
  std::lock_guard l(link_->mu);
  if (!link_->ctrl) return Fail(ErrVeskNotRunning);
  return socks5::Dialer{net, addr, socks5::LauncherAuth()};
}

std::string Vesk::SocksSurrogatePath() const { return socksPath_; }
std::string Vesk::CtrlSurrogatePath() const { return ctrlPath_; }

Status Vesk::newnym() {
  TRY(okOrError(link_->Exchange("SIGNAL NEWNYM")));
  return {};
}


void Vesk::Shutdown() {
  std::shared_ptr<surrogates::ctrlProxy> ctrlSurrogate;
  std::shared_ptr<surrogates::socksProxy> socksSurrogate;
  std::unique_ptr<surrogates::passthroughProxy> passthrough;
  {
    // An exchange may hold the lock with the daemon leaving it unanswered:
    // after the grace period, closing the connection ends it.
    Chan<bool> locked(1);
    std::thread watchdog([this, &locked] {
      if (!locked.RecvFor(haltGrace_)) link_->breakExchange();
    });
    std::unique_lock l(link_->mu);
    locked.TrySend(true);
    watchdog.join();
    shutDown_ = true;
    bool halted = false;
    Clock::time_point haltDeadline{};
    if (link_->ctrl) {
      if (!isSystem_) {
        // A daemon that never answers must not keep the launcher from
        // exiting: the reply and the exit share the one grace period; past
        // it closing the connection ends the request (and, it being the
        // owner's, tells the daemon to go).
        haltDeadline = Clock::now() + haltGrace_;
        auto c = link_->ctrl;
        waitAtMost(haltGrace_, [&] { (void)c->Request("SIGNAL HALT"); }, [&] { (void)c->Close(); });
        halted = true;
      }
      (void)link_->ctrl->Close();
      link_->setLocked(nullptr);
    }
    // Wakes a forwarder blocked on a queue nobody drains any more.
    link_->events->Close();
    if (forwarder_.joinable()) forwarder_.join();

    if (process_) {
      if (halted) {
        // Kill ends the waiter's Wait, so it never outlives Shutdown blocked.
        auto p = process_;
        auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(haltDeadline - Clock::now()));
        bool exited = waitAtMost(left, [&] { (void)p->Wait(); }, [&] {
          log::Debugf("vesk: Process timed out waiting after HALT, killing.");
          p->Kill();
        });
        if (exited) log::Debugf("vesk: Process exited after HALT");
      } else {
        log::Debugf("vesk: Process has no control port, killing");
        process_->Kill();
      }
      process_.reset();
    }
    ctrlSurrogate = std::move(ctrlSurrogate_);
    socksSurrogate = std::move(socksSurrogate_);
    passthrough = std::move(socksPassthrough_);
  }
  // Closed outside the lock: the monitor thread they wait for may itself be
  // waiting for the lock to learn that the daemon is gone.
  if (ctrlSurrogate) ctrlSurrogate->close();
  if (socksSurrogate) socksSurrogate->close();
  if (passthrough) passthrough->close();
  for (const auto& p : unlinkOnExit_) ::unlink(p.c_str());
}

}  // namespace cloistra::vesk
