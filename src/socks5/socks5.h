// The server side of SOCKS version 5 (RFC 1928) with username/password
// authentication (RFC 1929), and the re-issue of a parsed CONNECT to an
// upstream SOCKS5 server. The byte formats are pure codecs below; Handshake
// only moves bytes between the socket and them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "net/socket.h"

namespace cloistra::socks5 {

// The SOCKS code reads and writes through the network layer's streams.
using Socket = UniqueFd;
using net::Deadline;
using net::ErrTimeout;
using net::ErrUnexpectedEOF;
using net::ReadFull;
using net::SplitHostPort;
using net::WriteAll;


using ReplyCode = std::uint8_t;
inline constexpr ReplyCode kSucceeded = 0x00;
inline constexpr ReplyCode kGeneralFailure = 0x01;
inline constexpr ReplyCode kConnectionNotAllowed = 0x02;
inline constexpr ReplyCode kNetworkUnreachable = 0x03;
inline constexpr ReplyCode kHostUnreachable = 0x04;
inline constexpr ReplyCode kConnectionRefused = 0x05;
inline constexpr ReplyCode kTTLExpired = 0x06;
inline constexpr ReplyCode kCommandNotSupported = 0x07;
inline constexpr ReplyCode kAddressNotSupported = 0x08;

// The error that stands for `code` ("socks5: general failure", ...). The
// same code always gives the same error, so callers test it with Is() or
// read the code back with ReplyCodeOf.
const Error& ReplyCodeError(ReplyCode code);
// The reply code an error carries (itself or through what it wraps).
std::optional<ReplyCode> ReplyCodeOf(const Error& e);

using Command = std::uint8_t;
inline constexpr Command kCmdConnect = 0x01;
// The daemon's name-resolution extensions: a name to an address, and back.
inline constexpr Command kCmdResolve = 0xF0;
inline constexpr Command kCmdResolvePtr = 0xF1;

inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

// RFC 1929 credentials; each 1 to 255 bytes on the wire.
struct AuthInfo {
  std::string Uname;
  std::string Passwd;
  friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};

struct Address {
  // Address type, length byte of a name, address and port, as on the wire.
  std::string raw;
  // Dotted quad, the name as received, or "[v6]" (an IPv4-mapped address
  // as "[a.b.c.d]"), ready to join with ":" and portStr.
  std::string addrStr;
  std::string portStr;
};

struct Request {
  std::optional<AuthInfo> Auth;  // present exactly when RFC 1929 took place
  Command Cmd = 0;
  Address Addr;
  int Conn = -1;  // the client's connection; the caller keeps ownership
};

// --- Codecs. Each takes the bytes received so far for one message. ---

// More bytes are needed: at least `bytes` more (never more than the message
// has left, so a caller that reads exactly this many never reads past it).
struct NeedMore {
  std::size_t bytes;
};
template <class T>
struct Parsed {
  T value;
  std::size_t consumed;
};
// The message is malformed; `reply` is the code to answer a request with.
struct Refused {
  Error err;
  ReplyCode reply = kGeneralFailure;
};
template <class T>
using Decoded = std::variant<NeedMore, Parsed<T>, Refused>;

// Method negotiation: the method the server picks (user/pass over none,
// kMethodNoAcceptable when neither is offered).
Decoded<std::uint8_t> ParseGreeting(std::span<const std::byte> in);
// The RFC 1929 sub-negotiation.
Decoded<AuthInfo> ParseUserPass(std::span<const std::byte> in);
struct RequestHeader {
  Command Cmd;
  Address Addr;
};
// The request after authentication.
Decoded<RequestHeader> ParseRequest(std::span<const std::byte> in);
struct ServerReply {
  ReplyCode Code;
  Address Bound;
};
// A server's reply to a request (what a client reads).
Decoded<ServerReply> ParseReply(std::span<const std::byte> in);

// Encodes an IP literal ("1.2.3.4", "::1", "[::1]") as address type 1 or 4,
// anything else as a name of 1 to 255 bytes, followed by the port.
Result<Address> MakeAddress(std::string_view host, std::uint16_t port);

// --- Server side over an accepted connection. ---

// Reads greeting, credentials and request within 5 seconds and returns the
// request. On failure it has already answered the client as the protocol
// wants (or could not), and the caller must not reply again. `authenticated`
// runs with the credentials once their status is written, while the client
// prepares its request: a proxy can pass them on meanwhile.
Result<Request> Handshake(int conn, const std::function<void(const AuthInfo&)>& authenticated = {});
// Writes the reply header and address 0.0.0.0:0.
Status Reply(const Request& req, ReplyCode code);
// Writes the reply header and `addr` as it stands on the wire.
Status ReplyAddr(const Request& req, ReplyCode code, const Address& addr);

// Re-issues a CONNECT to the upstream SOCKS5 server at (network, address),
// with the request's credentials as they are now (a caller may rewrite them)
// or without authentication when it has none. Other commands fail with the
// error of kCommandNotSupported before anything is dialled.
Result<Socket> Redispatch(std::string_view network, std::string_view address, const Request& req);

}  // namespace cloistra::socks5
