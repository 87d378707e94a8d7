// A SOCKS5 client (RFC 1928, credentials by RFC 1929) that reaches a target
// through one upstream server on a unix-domain socket or a TCP address. The
// target's host name goes to the server unresolved, so no name is ever
// looked up on this side.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "socks5/socks5.h"

namespace cloistra::socks5 {

struct Dialer {
  std::string network;  // "unix" or "tcp"
  std::string address;  // socket path, or numeric "host:port"
  // With credentials only username/password authentication is offered, so
  // a server cannot skip them; without, only "no authentication".
  std::optional<AuthInfo> auth = std::nullopt;
  // Bounds connecting and the whole negotiation; relaying has no limit.
  Clock::duration timeout = std::chrono::minutes(2);

  // A connected stream to host:port through the server. A refusal by the
  // server is the error of its reply code (ReplyCodeOf gives it back).
  Result<Socket> Dial(std::string_view host, std::uint16_t port) const;
  // The same for "host:port" or "[v6]:port".
  Result<Socket> Dial(std::string_view hostPort) const;
  // The same for a target as a SOCKS request carried it.
  Result<Socket> Dial(const Address& target) const;
};

}  // namespace cloistra::socks5
