/*
 * Decodes and encodes SOCKS5 messages and runs the accepting side of a negotiation over a socket.
 * The decoders keep no state: each is given the message from its first byte and answers with a
 * count of missing bytes, a value and its length, or a refusal, checking fields as soon as they
 * are present. Handshake runs them in wire order, greeting, credentials if chosen, then request,
 * under one deadline. The caller then answers through Reply or ReplyAddr, or passes the request to
 * Redispatch, which dials for the same address with the request's credentials.
 */
#include "socks5/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "socks5/dialer.h"
#include "socks5/wire.h"

namespace cloistra::socks5 {

namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kAtypIPv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIPv6 = 0x04;
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

// Callers must have checked the size, as span indexing has no bounds check.
std::uint8_t at(std::span<const std::byte> in, std::size_t i) { return static_cast<std::uint8_t>(in[i]); }

Refused mismatch(std::string_view field, std::uint8_t got, std::uint8_t want) {
  return Refused{Errorf("message field '{}' was 0x{:02x} (expected 0x{:02x})", field, got, want)};
}

std::string ipv6Text(const unsigned char* b) {
  in6_addr a;
  std::memcpy(&a, b, 16);
  char text[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, b + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return fmt::format("[{}]", text);
}

// The address from its type byte through the port.
Decoded<Address> parseAddress(std::span<const std::byte> in) {
  if (in.empty()) return NeedMore{1};
  std::size_t total;
  // A first pass finds the full length without touching bytes that may not be there: a name of 11
  // bytes makes 2 + 11 + 2 = 15.
  switch (at(in, 0)) {
    case kAtypIPv4:
      total = 1 + 4 + 2;
      break;
    case kAtypIPv6:
      total = 1 + 16 + 2;
      break;
    case kAtypDomain:
      if (in.size() < 2) return NeedMore{1};
      if (at(in, 1) == 0) return Refused{Error("domain name with 0 length")};
      total = 2 + at(in, 1) + 2;
      break;
    default:
      return Refused{Error("invalid address type"), kAddressNotSupported};
  }
  if (in.size() < total) return NeedMore{total - in.size()};

  Address a;
  a.raw.assign(reinterpret_cast<const char*>(in.data()), total);
  const auto* b = reinterpret_cast<const unsigned char*>(a.raw.data());
  switch (b[0]) {
    case kAtypIPv4:
      a.addrStr = fmt::format("{}.{}.{}.{}", b[1], b[2], b[3], b[4]);
      break;
    case kAtypIPv6:
      a.addrStr = ipv6Text(b + 1);
      break;
    default:
      a.addrStr = a.raw.substr(2, b[1]);
  }
  // The port is big-endian: 01 bb gives 256 + 187 = 443.
  a.portStr = std::to_string(b[total - 2] << 8 | b[total - 1]);
  return Parsed<Address>{std::move(a), total};
}

// Prefixes a parsed address with `header` bytes and turns it into T.
template <class T, class Make>
Decoded<T> withAddress(std::span<const std::byte> in, std::size_t header, Make make) {
  // in must hold at least header bytes, or subspan is undefined; both callers have checked three
  // by then.
  Decoded<Address> d = parseAddress(in.subspan(header));
  if (auto* p = std::get_if<Parsed<Address>>(&d)) return Parsed<T>{make(std::move(p->value)), header + p->consumed};
  if (auto* r = std::get_if<Refused>(&d)) return std::move(*r);
  return std::get<NeedMore>(d);
}

Status writeReply(int fd, ReplyCode code, std::string_view raw, Deadline deadline) {
  std::string msg{static_cast<char>(kVersion), static_cast<char>(code), 0};
  msg += raw;
  return WriteAll(fd, msg, deadline);
}

// The length is given because a view made from the literal alone would end at the first zero byte.
constexpr std::string_view kZeroIPv4Addr{"\x01\0\0\0\0\0\0", 7};

}  // namespace

const Error& ReplyCodeError(ReplyCode code) {
  // Never destroyed, as every sentinel (see Error).
  static const std::vector<Error>& table = *new std::vector<Error>([] {
    static constexpr std::string_view known[] = {
        "succeeded",          "general failure",    "connection not allowed",
        "network unreachable", "host unreachable",  "connection refused",
        "ttl expired",        "command not supported", "address not supported",
    };
    std::vector<Error> t;
    t.reserve(256);
    for (unsigned c = 0; c < 256; ++c) {
      t.push_back(c < std::size(known) ? Errorf("socks5: {}", known[c]) : Errorf("socks5: reply code: 0x{:02x}", c));
    }
    return t;
  }());
  // A ReplyCode has 8 bits and the table 256 entries, so no code falls outside it.
  return table[code];
}

std::optional<ReplyCode> ReplyCodeOf(const Error& e) {
  // Searches in ascending order, so the lowest code wins if an error should match several. The
  // counter is wider than ReplyCode, which would wrap after 255 and never end the loop.
  for (unsigned c = 0; c < 256; ++c) {
    if (e.Is(ReplyCodeError(static_cast<ReplyCode>(c)))) return static_cast<ReplyCode>(c);
  }
  return std::nullopt;
}

Decoded<std::uint8_t> ParseGreeting(std::span<const std::byte> in) {
  if (in.empty()) return NeedMore{1};
  if (at(in, 0) != kVersion) return mismatch("version", at(in, 0), kVersion);
  if (in.size() < 2) return NeedMore{1};
  std::size_t total = 2 + at(in, 1);
  if (in.size() < total) return NeedMore{total - in.size()};
  bool noAuth = false;
  for (std::size_t i = 2; i < total; ++i) {
    // The whole message counts as consumed even when the match comes early, so the remaining
    // methods are not taken for the next message.
    if (at(in, i) == kMethodUserPass) return Parsed<std::uint8_t>{kMethodUserPass, total};
    noAuth = noAuth || at(in, i) == kMethodNoAuth;
  }
  // No usable method is a parsed result, not a refusal, so that Handshake can still send 0xFF to
  // the client.
  return Parsed<std::uint8_t>{noAuth ? kMethodNoAuth : kMethodNoAcceptable, total};
}

Decoded<AuthInfo> ParseUserPass(std::span<const std::byte> in) {
  if (in.empty()) return NeedMore{1};
  if (at(in, 0) != kAuthVersion) return mismatch("auth version", at(in, 0), kAuthVersion);
  if (in.size() < 2) return NeedMore{1};
  std::size_t ulen = at(in, 1);
  if (ulen == 0) return Refused{Error("username with 0 length")};
  // 3 + ulen covers the password's length byte too: 01 03 61 needs 6 bytes, has 3 and asks for 3.
  if (in.size() < 3 + ulen) return NeedMore{3 + ulen - in.size()};
  std::size_t plen = at(in, 2 + ulen);
  if (plen == 0) return Refused{Error("password with 0 length")};
  std::size_t total = 3 + ulen + plen;
  if (in.size() < total) return NeedMore{total - in.size()};
  const char* p = reinterpret_cast<const char*>(in.data());
  return Parsed<AuthInfo>{AuthInfo{std::string(p + 2, ulen), std::string(p + 3 + ulen, plen)}, total};
}

Decoded<RequestHeader> ParseRequest(std::span<const std::byte> in) {
  if (in.empty()) return NeedMore{1};
  if (at(in, 0) != kVersion) return mismatch("version", at(in, 0), kVersion);
  if (in.size() < 2) return NeedMore{1};
  Command cmd = at(in, 1);
  if (cmd != kCmdConnect && cmd != kCmdResolve && cmd != kCmdResolvePtr) {
    return Refused{Errorf("unsupported SOCKS command: 0x{:02x}", cmd), kCommandNotSupported};
  }
  if (in.size() < 3) return NeedMore{1};
  if (at(in, 2) != 0) return mismatch("reserved", at(in, 2), 0);
  return withAddress<RequestHeader>(in, 3, [cmd](Address a) { return RequestHeader{cmd, std::move(a)}; });
}

Decoded<ServerReply> ParseReply(std::span<const std::byte> in) {
  if (in.empty()) return NeedMore{1};
  if (at(in, 0) != kVersion) return mismatch("version", at(in, 0), kVersion);
  if (in.size() < 2) return NeedMore{1};
  ReplyCode code = at(in, 1);
  // A refusal is all a client needs; servers often send a careless address
  // with it.
  if (code != kSucceeded) return Refused{ReplyCodeError(code), code};
  if (in.size() < 3) return NeedMore{1};
  if (at(in, 2) != 0) return mismatch("reserved", at(in, 2), 0);
  return withAddress<ServerReply>(in, 3, [](Address a) { return ServerReply{kSucceeded, std::move(a)}; });
}

Result<Address> MakeAddress(std::string_view host, std::uint16_t port) {
  std::string h(host);
  // Brackets come off only for the IP test; a host that is no literal is encoded as given,
  // brackets included.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string raw;
  unsigned char ip[16];
  if (inet_pton(AF_INET, h.c_str(), ip) == 1) {
    raw.push_back(kAtypIPv4);
    raw.append(reinterpret_cast<char*>(ip), 4);
  } else if (inet_pton(AF_INET6, h.c_str(), ip) == 1) {
    raw.push_back(kAtypIPv6);
    raw.append(reinterpret_cast<char*>(ip), 16);
  } else {
    if (host.empty() || host.size() > 255) return Fail(Errorf("socks5: host name of {} bytes", host.size()));
    raw.push_back(kAtypDomain);
    raw.push_back(static_cast<char>(host.size()));
    raw.append(host);
  }
  raw.push_back(static_cast<char>(port >> 8));
  raw.push_back(static_cast<char>(port & 0xff));
  // Parsing the finished bytes fills addrStr and portStr by the same code as for received
  // addresses. The bytes are complete and well formed here, so the Parsed alternative is the one
  // held.
  Decoded<Address> d = parseAddress(std::as_bytes(std::span(raw.data(), raw.size())));
  return std::move(std::get<Parsed<Address>>(d).value);
}

Result<Request> Handshake(int conn, const std::function<void(const AuthInfo&)>& authenticated) {
  // A fixed point in time covers reads and writes together, so a client that sends byte by byte
  // cannot stretch the limit.
  const Deadline deadline = Clock::now() + kHandshakeTimeout;
  Request req;
  req.Conn = conn;

  auto method = internal::readMessage<std::uint8_t>(conn, deadline, ParseGreeting);
  if (!method) return Fail(method.error().err);
  const char choice[] = {static_cast<char>(kVersion), static_cast<char>(*method)};
  TRY(WriteAll(conn, std::string_view(choice, 2), deadline));
  if (*method == kMethodNoAcceptable) return Fail(Error("no acceptable authentication methods"));

  if (*method == kMethodUserPass) {
    auto auth = internal::readMessage<AuthInfo>(conn, deadline, ParseUserPass);
    // Any failure here, a cut-off message included, is answered with status 1; the write's own
    // result is dropped because the read error is the one to report.
    if (!auth) {
      (void)WriteAll(conn, std::string_view("\x01\x01", 2), deadline);
      return Fail(auth.error().err);
    }
    // Status 0 goes out for any well-formed pair; what the credentials mean is left to the caller.
    TRY(WriteAll(conn, std::string_view("\x01\x00", 2), deadline));
    req.Auth = std::move(*auth);
    // Runs on this thread with the deadline still counting, so a slow hook takes time from the
    // client's request.
    if (authenticated) authenticated(*req.Auth);
  }

  auto head = internal::readMessage<RequestHeader>(conn, deadline, ParseRequest);
  if (!head) {
    (void)writeReply(conn, head.error().reply, kZeroIPv4Addr, deadline);
    return Fail(head.error().err);
  }
  req.Cmd = head->Cmd;
  req.Addr = std::move(head->Addr);
  return req;
}

Status Reply(const Request& req, ReplyCode code) { return writeReply(req.Conn, code, kZeroIPv4Addr, std::nullopt); }

Status ReplyAddr(const Request& req, ReplyCode code, const Address& addr) {
  return writeReply(req.Conn, code, addr.raw, std::nullopt);
}

Result<Socket> Redispatch(std::string_view network, std::string_view address, const Request& req) {
  if (req.Cmd != kCmdConnect) return Fail(ReplyCodeError(kCommandNotSupported));
  // No timeout is given, so the Dialer's default of two minutes applies.
  Dialer d{std::string(network), std::string(address), req.Auth};
  return d.Dial(req.Addr);
}

}  // namespace cloistra::socks5
