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

// The launcher's own credentials at the daemon's SOCKS listener ("cloistra",
// "isolation:<pid>"): the daemon isolates by credentials, so the launcher's
// downloads keep to circuits apart from the browser's.
AuthInfo LauncherAuth();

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

// A dial taken in steps, for a caller that overlaps them with other work
// (the surrogate, with its own client's negotiation): each step sends its
// message as soon as the answer to the previous one is in, and returns
// without waiting for its own answer. Dialer::Dial is the three in a row.
class StepwiseDial {
 public:
  // Connects and sends the greeting, offering username/password
  // authentication when `userPass`, else none.
  static Result<StepwiseDial> Start(const Dialer& d, bool userPass);
  // Reads the method choice and sends the credentials (username/password
  // offered only); their status is read by Connect.
  Status Authenticate(const AuthInfo& auth);
  // Reads what is still unanswered, sends the CONNECT request and returns
  // the stream once the server's reply has said it stands.
  Result<Socket> Connect(const Address& target);

 private:
  StepwiseDial(Socket s, Clock::time_point deadline, bool userPass)
      : s_(std::move(s)), deadline_(deadline), userPass_(userPass) {}
  Status readChoice();

  Socket s_;
  Clock::time_point deadline_;
  bool userPass_;
  bool choiceRead_ = false;
  bool authSent_ = false;
};

}  // namespace cloistra::socks5
