/*
 * Keeps a filtered copy of the daemon's circuit list and forwards matching stream events to
 * subscribed connections. A background thread blocks on the event queue; each SENTCONNECT event
 * triggers a fresh circuit-status query, and the raw line goes out only if its circuit is in the
 * new list. The list and the subscribers share one mutex, which is not held while the daemon is
 * queried.
 */
#include "surrogates/circuit_monitor.h"

#include "core/log.h"
#include "surrogates/circuit_status.h"
#include "surrogates/ctrl_proxy.h"

namespace cloistra::surrogates {
namespace {

// How long one subscriber may hold up a broadcast: a browser that stops
// reading loses its connection instead of stalling the monitor.
constexpr std::chrono::milliseconds kEventWriteTimeout(1000);

}  // namespace

Result<std::shared_ptr<circuitMonitor>> circuitMonitor::init(std::shared_ptr<Daemon> daemon,
                                                             std::shared_ptr<socksProxy> socks) {
  std::shared_ptr<circuitMonitor> m(new circuitMonitor());
  m->daemon_ = std::move(daemon);
  m->socks_ = std::move(socks);
  // The queue is in hand before SETEVENTS goes out, so the thread has it ready for the first
  // event.
  m->events_ = m->daemon_->StreamEvents();
  auto r = m->daemon_->Exchange("SETEVENTS STREAM");
  if (r && !r->Ok()) r = Fail(r->Err.AsError());
  if (!r) return Fail(Wrapf(r.error(), "circuitMon: failed to register for circuit/stream events: {}", r.error()));
  // The thread gets a raw pointer: a shared one would let it keep its own monitor alive, and the
  // destructor's join would never be reached.
  m->thread_ = std::thread([raw = m.get()] { raw->eventLoop(); });
  return m;
}

circuitMonitor::~circuitMonitor() { stop(); }

void circuitMonitor::stop() {
  // The thread ends once the daemon handle's event queue closes.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void circuitMonitor::eventLoop() {
  while (auto ev = events_->Recv()) {
    auto circ = sentConnectCircuit(ev->Reply, ev->RawLines.size());
    if (!circ) continue;
    auto found = updateCircuitStatus(*circ);
    if (!found || !*found) continue;
    std::string line = ev->RawLines.front() + "\r\n";
    // Locked only now because updateCircuitStatus takes the same non-recursive mutex.
    std::lock_guard l(mu_);
    for (const auto& c : conns_) (void)c->appConnWrite(line, kEventWriteTimeout);
  }
}

Result<bool> circuitMonitor::updateCircuitStatus(std::uint64_t circ) {
  auto r = TRY(daemon_->Exchange("GETINFO circuit-status"));
  // The tag and the daemon's lock are taken before the monitor's own lock.
  auto list = filterCircuitStatus(r.RawLines, socks_->getTag());
  if (!list) return false;
  bool found = list->ids.contains(circ);
  std::lock_guard l(mu_);
  // Swaps in a new list instead of editing the old one, so a caller still reading an earlier
  // getCircuitStatus result is undisturbed.
  circs_ = std::make_shared<const std::vector<std::string>>(std::move(list->circs));
  return found;
}

std::shared_ptr<const std::vector<std::string>> circuitMonitor::getCircuitStatus() {
  std::lock_guard l(mu_);
  return circs_;
}

void circuitMonitor::registerConn(const std::shared_ptr<ctrlProxyConn>& c) {
  std::lock_guard l(mu_);
  if (c->monitorEle_) return;
  conns_.push_front(c);
  // List iterators survive other insertions and erasures, so the connection can hold its own
  // position for deregisterConn; an empty one means not registered.
  c->monitorEle_ = conns_.begin();
}

void circuitMonitor::deregisterConn(const std::shared_ptr<ctrlProxyConn>& c) {
  std::lock_guard l(mu_);
  if (!c->monitorEle_) return;
  conns_.erase(*c->monitorEle_);
  c->monitorEle_.reset();
}

}  // namespace cloistra::surrogates
