#include "surrogates/socks_proxy.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include "controlport/text.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "net/relay.h"
#include "net/socket.h"
#include "socks5/dialer.h"
#include "socks5/socks5.h"

namespace cloistra::surrogates {
namespace {

// 16 bytes from the kernel's generator, in hex.
Result<std::string> freshTag() {
  std::byte b[16];
  for (std::size_t done = 0; done < sizeof b;) {
    ssize_t n = ::getrandom(b + done, sizeof b - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("getrandom"));
    done += static_cast<std::size_t>(n);
  }
  return controlport::HexEncode(b);
}

}  // namespace

Result<std::shared_ptr<socksProxy>> socksProxy::launch(config::Config& cfg, std::string upNet, std::string upAddr) {
  std::shared_ptr<socksProxy> p(new socksProxy());
  TRY(p->newTag());
  p->sNet_ = std::move(upNet);
  p->sAddr_ = std::move(upAddr);
  TRY(MkdirAll(cfg.RuntimeDir, 0700));
  p->sPath_ = JoinPath(cfg.RuntimeDir, "socks");
  p->l_ = TRY(net::Listener::Unix(p->sPath_));
  // Out of descriptors, a browser connection is still answered, if only
  // with a failure: one left waiting without a reply looks to the browser
  // like a hung daemon.
  p->l_->ServeShortages([](UniqueFd c) {
    auto req = socks5::Handshake(c.get());
    if (req) (void)socks5::Reply(*req, socks5::kGeneralFailure);
  });
  std::weak_ptr<socksProxy> weak = p;
  p->l_->Serve(
      [weak](UniqueFd c) {
        if (auto self = weak.lock()) self->handle(std::move(c));
      },
      [](const Error& e) { log::Printf("failed to accept SOCKS conn: {}", e); });
  return p;
}

socksProxy::~socksProxy() { close(); }

void socksProxy::close() {
  if (l_) l_->Close();
}

Status socksProxy::newTag() {
  auto hex = TRY(freshTag());
  std::unique_lock l(mu_);
  tag_ = "cloistra:" + hex;
  return {};
}

std::string socksProxy::getTag() const {
  std::shared_lock l(mu_);
  return ":" + tag_;
}

ReplyCode socksReplyCodeFor(const Error& e, socks5::Command cmd) {
  // A refusal in the daemon's own SOCKS reply stays the daemon's business:
  // the browser learns only that it failed. The one reply-code error made
  // here, for a command that is never passed on, keeps its code.
  if (socks5::ReplyCodeOf(e)) return cmd == socks5::kCmdConnect ? socks5::kGeneralFailure : *socks5::ReplyCodeOf(e);
  switch (e.Errno()) {
    case ENETUNREACH:
      return socks5::kNetworkUnreachable;
    case EHOSTUNREACH:
      return socks5::kHostUnreachable;
    case ECONNREFUSED:
    case ECONNRESET:
      return socks5::kConnectionRefused;
    case ETIMEDOUT:
      return socks5::kTTLExpired;
    case EADDRNOTAVAIL:
      return socks5::kAddressNotSupported;
    default:
      return socks5::kGeneralFailure;
  }
}

void socksProxy::handle(UniqueFd conn) {
  // The daemon's side of the negotiation runs alongside the browser's: the
  // daemon is greeted as soon as the browser connects and gets the tagged
  // credentials as soon as the browser's are in, so the browser waits only
  // for the request's own round trip to the daemon, not for three.
  auto up = socks5::StepwiseDial::Start(socks5::Dialer{sNet_, sAddr_}, true);
  Status upAuth = up ? Status{} : Status(Fail(up.error()));
  std::optional<socks5::AuthInfo> tagged;
  auto req = socks5::Handshake(conn.get(), [&](const socks5::AuthInfo& a) {
    tagged = socks5::AuthInfo{a.Uname, a.Passwd + getTag()};
    if (upAuth && tagged->Passwd.size() <= 255) upAuth = up->Authenticate(*tagged);
  });
  if (!req) return;  // answered by the handshake already
  // Without credentials there is nothing to isolate by.
  if (!tagged || tagged->Passwd.size() > 255) {
    (void)socks5::Reply(*req, socks5::kGeneralFailure);
    return;
  }
  if (req->Cmd != socks5::kCmdConnect) {
    (void)socks5::Reply(*req, socksReplyCodeFor(socks5::ReplyCodeError(socks5::kCommandNotSupported), req->Cmd));
    return;
  }
  Result<UniqueFd> stream = upAuth ? up->Connect(req->Addr) : Result<UniqueFd>(Fail(upAuth.error()));
  if (!stream) {
    (void)socks5::Reply(*req, socksReplyCodeFor(stream.error(), req->Cmd));
    return;
  }
  if (!socks5::Reply(*req, socks5::kSucceeded)) return;
  net::Relay(conn.get(), stream->get());
}

Result<std::unique_ptr<passthroughProxy>> passthroughProxy::launch(std::string_view network, std::string_view address,
                                                                   std::string upNet, std::string upAddr) {
  if (network != "tcp") return Fail(Errorf("passthrough: unsupported network {}", network));
  std::unique_ptr<passthroughProxy> p(new passthroughProxy());
  p->l_ = TRY(net::Listener::Tcp(address));
  p->l_->Serve([upNet = std::move(upNet), upAddr = std::move(upAddr)](UniqueFd c) {
    auto up = net::Dial(upNet, upAddr);
    if (!up) return;
    net::Relay(c.get(), up->get());
  });
  return p;
}

}  // namespace cloistra::surrogates
