// The few X11 wire formats the surrogate reads and writes: the connection
// setups, request headers (with the extended big-request length), the
// 32-byte server messages, QueryExtension bodies and the messages the
// surrogate makes itself. Pure functions over bytes; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"

namespace cloistra::x11 {

using Bytes = std::span<const std::byte>;

// Every multi-byte field of a connection is in the byte order its client
// chose in its setup, in both directions.
enum class ByteOrder : std::uint8_t { kBig, kLittle };

std::uint16_t Get16(ByteOrder order, const std::byte* p);
std::uint32_t Get32(ByteOrder order, const std::byte* p);
void Put16(ByteOrder order, std::byte* p, std::uint16_t v);
void Put32(ByteOrder order, std::byte* p, std::uint32_t v);

// The bytes that bring n up to a multiple of 4.
constexpr std::size_t Pad(std::size_t n) { return (4 - n % 4) % 4; }

// A decoder's outcome: an error, nullopt when more bytes are needed, or the
// decoded value (which says how many bytes it took).
template <class T>
using Decoded = Result<std::optional<T>>;

inline constexpr std::uint8_t kOpQueryExtension = 98;
inline constexpr std::uint8_t kOpListExtensions = 99;
inline constexpr std::uint8_t kOpChangeHosts = 109;
inline constexpr std::uint8_t kOpSetAccessControl = 111;
inline constexpr std::uint8_t kOpNoOperation = 127;
// Major opcodes from here up belong to extensions.
inline constexpr std::uint8_t kFirstExtensionOpcode = 128;

inline constexpr std::size_t kClientSetupSize = 12;

// The fixed part of a client's connection setup.
struct ClientSetup {
  ByteOrder order;
  std::uint16_t major;
  std::uint16_t minor;
  std::uint16_t nameLen;
  std::uint16_t dataLen;

  // The padded authorization name and data that follow the fixed part.
  std::size_t AuthSize() const { return nameLen + Pad(nameLen) + dataLen + Pad(dataLen); }
};

// Decodes the first 12 bytes of a client's setup. Fails only on an unknown
// byte order; the version is judged by CheckProtocolVersion, so that the
// caller can report what the client asked for first.
Decoded<ClientSetup> ParseClientSetup(Bytes in);
Status CheckProtocolVersion(const ClientSetup& s);

inline constexpr std::size_t kServerSetupSize = 8;

// The fixed part of the server's answer to a connection setup.
struct ServerSetup {
  std::uint8_t status;
  std::size_t extraSize;  // bytes that follow the fixed 8
};

Decoded<ServerSetup> ParseServerSetup(ByteOrder order, Bytes in);
// Success only for status 1; otherwise the error that names the refusal.
Status CheckServerSetupStatus(std::uint8_t status);

// A client request's header: 4 bytes, or 8 in the extended form whose
// 16-bit length is 0 and whose real length follows as 32 bits.
struct RequestHeader {
  std::uint8_t opcode;
  std::size_t headerSize;
  std::uint64_t bodySize;
};

// `bigRequests`: the client has enabled the extended form. Until then the
// server takes a length of 0 for a bad length of a 4-byte request and reads
// the next 4 bytes as a request of their own; reading them as a length
// instead would pass the requests the server finds there as a body, past
// the filter. So before it such a length is refused here.
Decoded<RequestHeader> ParseRequestHeader(ByteOrder order, bool bigRequests, Bytes in);

inline constexpr std::size_t kServerMessageSize = 32;

// The first 32 bytes of an error, reply or event.
struct ServerMessage {
  std::uint8_t kind;  // 0 error, 1 reply, 35 generic event, others events
  std::uint16_t seq;
  std::uint64_t extraSize;  // bytes that follow (replies and generic events)
};

inline constexpr std::uint8_t kKindError = 0;
inline constexpr std::uint8_t kKindReply = 1;
inline constexpr std::uint8_t kKindGenericEvent = 35;

Decoded<ServerMessage> ParseServerMessage(ByteOrder order, Bytes in);

// The largest QueryExtension body read whole: a name of the most bytes its
// 16-bit length can count, with the 4 bytes before it and padding.
inline constexpr std::uint64_t kMaxQueryExtensionBody = 4 + 65535 + Pad(65535);

// The extension name of a QueryExtension body (the request without its
// header). A body too short for its name is an error.
Result<std::string_view> ParseQueryExtensionName(ByteOrder order, Bytes body);

using Message32 = std::array<std::byte, kServerMessageSize>;

// The Request error for a refused request with major opcode `opcode`.
Message32 BadRequestError(ByteOrder order, std::uint16_t seq, std::uint8_t opcode);
// A QueryExtension reply that says the extension is not present.
Message32 QueryExtensionNotPresentReply(ByteOrder order, std::uint16_t seq);
// A request that does nothing but take a sequence number.
std::array<std::byte, 4> NoOperationRequest(ByteOrder order);

}  // namespace cloistra::x11
