#include "surrogates/ctrl_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/log.h"
#include "net/socket.h"

namespace cloistra::surrogates {
namespace {

// Replies to the browser's own commands: a browser that leaves them unread
// this long only loses its own connection.
constexpr std::chrono::milliseconds kReplyTimeout(30000);

}  // namespace

Result<std::shared_ptr<ctrlProxy>> ctrlProxy::launch(config::Config& cfg, std::shared_ptr<Daemon> daemon,
                                                     std::shared_ptr<socksProxy> socks) {
  std::shared_ptr<ctrlProxy> p(new ctrlProxy());
  p->daemon_ = std::move(daemon);
  p->socks_ = std::move(socks);
  p->veskVersion_ = TRY(p->daemon_->Version());

  p->cPath_ = JoinPath(cfg.RuntimeDir, "control");
  p->l_ = TRY(net::Listener::Unix(p->cPath_));
  if (cfg.Sandbox.EnableCircuitDisplay) {
    auto m = circuitMonitor::init(p->daemon_, p->socks_);
    if (m) {
      p->circuitMonitor_ = std::move(*m);
    } else {
      log::Printf("vesk: failed to launch circuit display helper: {}", m.error());
    }
  }
  std::weak_ptr<ctrlProxy> weak = p;
  p->l_->Serve(
      [weak](UniqueFd c) {
        if (auto self = weak.lock()) std::make_shared<ctrlProxyConn>(std::move(self), std::move(c))->run();
      },
      [](const Error& e) { log::Printf("failed to accept control conn: {}", e); });
  return p;
}

void ctrlProxy::close() {
  l_->Close();
  if (circuitMonitor_) circuitMonitor_->stop();
}

void ctrlProxyConn::run() {
  CtrlSession session(*this);
  std::string buf;
  std::size_t start = 0;
  std::optional<Error> preAuthErr;
  // The phase of the line at hand: a reply to AUTHENTICATE that cannot be
  // written is still a failure before authentication.
  bool preAuth = true;
  char chunk[4096];
  for (bool open = true; open;) {
    preAuth = !session.Authenticated();
    LineRead r = nextCommandLine(std::string_view(buf).substr(start));
    if (r.kind == LineRead::kTooLong) {
      preAuthErr = Error("command line too long");
      break;
    }
    if (r.kind == LineRead::kNeedMore) {
      buf.erase(0, start);
      start = 0;
      ssize_t n = ::read(appConn_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A last line without LF is never executed.
        preAuthErr = n == 0 ? Error("EOF") : ErrnoError("read");
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    start += r.consumed;
    auto step = session.Handle(r.line);
    if (!step.reply.empty()) {
      if (auto w = appConnWrite(step.reply, kReplyTimeout); !w) {
        preAuthErr = w.error();
        break;
      }
    }
    if (step.close) {
      preAuthErr = step.err;
      open = false;
    }
  }
  // The error may quote the browser's command, bytes it chose.
  if (preAuth && preAuthErr) log::Printf("control port pre-auth error: {}", log::Printable(preAuthErr->What()));
  if (p_->circuitMonitor_) p_->circuitMonitor_->deregisterConn(shared_from_this());
  ::shutdown(appConn_.get(), SHUT_RDWR);
}

Status ctrlProxyConn::appConnWrite(std::string_view data, std::chrono::milliseconds timeout) {
  {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !writing_; })) return Fail(Error("write: timed out"));
    writing_ = true;
  }
  auto s = net::WriteAll(appConn_.get(), data, Clock::now() + timeout);
  {
    std::lock_guard l(mu_);
    writing_ = false;
  }
  cv_.notify_one();
  // A line cut short would leave the browser's reader out of step: end the
  // connection instead; its own thread then sees the end and cleans up.
  if (!s) ::shutdown(appConn_.get(), SHUT_RDWR);
  return s;
}

bool ctrlProxyConn::MonitorEnabled() const { return p_->circuitMonitor_ != nullptr; }
const std::string& ctrlProxyConn::VeskVersion() const { return p_->veskVersion_; }

std::optional<std::vector<std::string>> ctrlProxyConn::GetInfo(const std::string& key) {
  auto r = p_->daemon_->Exchange("GETINFO " + key);
  if (!r) return std::nullopt;
  return controlport::WireLines(*r);
}

std::optional<std::vector<std::string>> ctrlProxyConn::GetConf(const std::string& key) {
  auto r = p_->daemon_->Exchange("GETCONF " + key);
  if (!r) return std::nullopt;
  return controlport::WireLines(*r);
}

bool ctrlProxyConn::NewNym() {
  if (!p_->socks_->newTag()) return false;
  auto r = p_->daemon_->Exchange("SIGNAL NEWNYM");
  return r && r->Ok();
}

std::vector<std::string> ctrlProxyConn::CircuitStatus() { return *p_->circuitMonitor_->getCircuitStatus(); }

void ctrlProxyConn::Subscribe(bool on) {
  if (on) {
    p_->circuitMonitor_->registerConn(shared_from_this());
  } else {
    p_->circuitMonitor_->deregisterConn(shared_from_this());
  }
}

}  // namespace cloistra::surrogates
