/*
 * Converts between X11 wire bytes and small structs, keeping no state. The caller takes the byte
 * order from ParseClientSetup and passes it to the later calls on that connection. The stream
 * decoders check the size first and return nullopt when bytes are missing, so a caller can retry
 * with more input. The Get and Put functions check no bounds and rely on their callers for that.
 */
#include "x11/wire.h"

#include <cstring>

namespace cloistra::x11 {

std::uint16_t Get16(ByteOrder order, const std::byte* p) {
  auto b0 = static_cast<std::uint16_t>(p[0]), b1 = static_cast<std::uint16_t>(p[1]);
  return order == ByteOrder::kBig ? static_cast<std::uint16_t>(b0 << 8 | b1) : static_cast<std::uint16_t>(b1 << 8 | b0);
}

std::uint32_t Get32(ByteOrder order, const std::byte* p) {
  // Big-endian has the high half first, little-endian last; Get16 then orders the bytes within
  // each half.
  std::uint32_t hi = Get16(order, order == ByteOrder::kBig ? p : p + 2);
  std::uint32_t lo = Get16(order, order == ByteOrder::kBig ? p + 2 : p);
  return hi << 16 | lo;
}

void Put16(ByteOrder order, std::byte* p, std::uint16_t v) {
  auto hi = static_cast<std::byte>(v >> 8), lo = static_cast<std::byte>(v & 0xff);
  p[0] = order == ByteOrder::kBig ? hi : lo;
  p[1] = order == ByteOrder::kBig ? lo : hi;
}

void Put32(ByteOrder order, std::byte* p, std::uint32_t v) {
  auto hi = static_cast<std::uint16_t>(v >> 16), lo = static_cast<std::uint16_t>(v & 0xffff);
  Put16(order, order == ByteOrder::kBig ? p : p + 2, hi);
  Put16(order, order == ByteOrder::kBig ? p + 2 : p, lo);
}

Decoded<ClientSetup> ParseClientSetup(Bytes in) {
  if (in.size() < kClientSetupSize) return std::nullopt;
  ByteOrder order;
  switch (static_cast<char>(in[0])) {
    case 'B':
      order = ByteOrder::kBig;
      break;
    case 'l':
      order = ByteOrder::kLittle;
      break;
    default:
      return Fail(Error("unable to determine byte order"));
  }
  const std::byte* p = in.data();
  // Byte 1 is unused; the four 16-bit fields start at offset 2.
  return ClientSetup{order, Get16(order, p + 2), Get16(order, p + 4), Get16(order, p + 6), Get16(order, p + 8)};
}

Status CheckProtocolVersion(const ClientSetup& s) {
  if (s.major != 11 || s.minor != 0) return Fail(Errorf("unsupported X protocol: {}.{}", s.major, s.minor));
  return {};
}

Decoded<ServerSetup> ParseServerSetup(ByteOrder order, Bytes in) {
  if (in.size() < kServerSetupSize) return std::nullopt;
  // The length counts 4-byte units: 0x0102 means 1032 more bytes.
  return ServerSetup{static_cast<std::uint8_t>(in[0]), std::size_t{Get16(order, in.data() + 6)} * 4};
}

Status CheckServerSetupStatus(std::uint8_t status) {
  switch (status) {
    case 1:
      return {};
    case 0:
      return Fail(Error("X11 server refused connection"));
    case 2:
      return Fail(Error("X11 server requires additional authentication"));
    default:
      return Fail(Errorf("X11 server returned unknown connection status: {}", status));
  }
}

Decoded<RequestHeader> ParseRequestHeader(ByteOrder order, bool bigRequests, Bytes in) {
  if (in.size() < 4) return std::nullopt;
  // 64 bits wide, because the largest extended length, 0xffffffff units, is 17179869180 bytes and
  // would overflow 32 bits when multiplied.
  std::uint64_t units = Get16(order, in.data() + 2);
  std::size_t headerSize = 4;
  // A nonzero 16-bit length keeps the 4-byte header even when big requests are enabled.
  if (units == 0 && bigRequests) {
    if (in.size() < 8) return std::nullopt;
    units = Get32(order, in.data() + 4);
    headerSize = 8;
  }
  // The length includes the header, so this also keeps the subtraction below from wrapping. An
  // extended length of 1 means 4 bytes, less than its own 8-byte header; a plain 0 fails the same
  // way.
  if (units * 4 < headerSize) return Fail(Errorf("invalid X11 request length: {}", units * 4));
  return RequestHeader{static_cast<std::uint8_t>(in[0]), headerSize, units * 4 - headerSize};
}

Decoded<ServerMessage> ParseServerMessage(ByteOrder order, Bytes in) {
  if (in.size() < kServerMessageSize) return std::nullopt;
  auto kind = static_cast<std::uint8_t>(in[0]);
  std::uint64_t extra = 0;
  // In other kinds bytes 4 to 7 are not a length: errors and core events end at 32 bytes, and
  // reading one there would swallow the messages that follow.
  if (kind == kKindReply || kind == kKindGenericEvent) extra = std::uint64_t{Get32(order, in.data() + 4)} * 4;
  return ServerMessage{kind, Get16(order, in.data() + 2), extra};
}

Result<std::string_view> ParseQueryExtensionName(ByteOrder order, Bytes body) {
  if (body.size() < 4) return Fail(Errorf("X11 QueryExtension body too short: {} bytes", body.size()));
  std::size_t len = Get16(order, body.data());
  // The size check above keeps the subtraction from wrapping. With 11 bytes and a name length of
  // 9, only 7 remain, so it fails.
  if (len > body.size() - 4) {
    return Fail(Errorf("X11 QueryExtension body too short: {} bytes for a name of {} bytes", body.size(), len));
  }
  // The view points into body and is valid only as long as those bytes are.
  return std::string_view(reinterpret_cast<const char*>(body.data()) + 4, len);
}

Message32 BadRequestError(ByteOrder order, std::uint16_t seq, std::uint8_t opcode) {
  // Zeroing also fills the bad value at bytes 4 to 7 and the minor opcode at 8 and 9.
  Message32 m{};
  m[0] = std::byte{kKindError};
  m[1] = std::byte{1};  // Request
  Put16(order, m.data() + 2, seq);
  m[10] = static_cast<std::byte>(opcode);
  return m;
}

Message32 QueryExtensionNotPresentReply(ByteOrder order, std::uint16_t seq) {
  // The zeros carry the answer: no extra length at bytes 4 to 7, and "present" false at byte 8.
  Message32 m{};
  m[0] = std::byte{kKindReply};
  Put16(order, m.data() + 2, seq);
  return m;
}

std::array<std::byte, 4> NoOperationRequest(ByteOrder order) {
  std::array<std::byte, 4> r{};
  r[0] = std::byte{kOpNoOperation};
  // One unit, the header alone.
  Put16(order, r.data() + 2, 1);
  return r;
}

}  // namespace cloistra::x11
