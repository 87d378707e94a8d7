/*
 * Turns short hex strings and names into the raw X11 bytes that tests feed to the code under test,
 * and plays the peer in memory. Request and BigRequest pad the body first and then count it, since
 * X11 lengths are in 4-byte units that include the header.
 */
#include "x11/testutil/memstream.h"

#include <algorithm>
#include <cstring>

namespace cloistra::x11::testing {

std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // hi holds the first digit of a pair, or -1 between pairs, so "0b" gives 0x0b; an unpaired
    // last digit adds nothing.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

namespace {

std::string padded(std::string_view body) {
  std::string b(body);
  b.append(Pad(b.size()), '\0');
  return b;
}

}  // namespace

std::string Request(ByteOrder o, std::uint8_t opcode, std::string_view body, std::uint8_t data) {
  std::string b = padded(body);
  std::string r(4, '\0');
  r[0] = static_cast<char>(opcode);
  r[1] = static_cast<char>(data);
  Put16(o, reinterpret_cast<std::byte*>(r.data()) + 2, static_cast<std::uint16_t>(1 + b.size() / 4));
  return r + b;
}

std::string BigRequest(ByteOrder o, std::uint8_t opcode, std::string_view body) {
  std::string b = padded(body);
  // Bytes 2 and 3 stay zero, which marks the extended form; the header itself counts as 2 units.
  std::string r(8, '\0');
  r[0] = static_cast<char>(opcode);
  Put32(o, reinterpret_cast<std::byte*>(r.data()) + 4, static_cast<std::uint32_t>(2 + b.size() / 4));
  return r + b;
}

std::string QueryExtension(ByteOrder o, std::string_view name) {
  std::string body(4, '\0');
  // The length excludes padding: "XTEST" stores 5, though Request pads the 9-byte body to 12.
  Put16(o, reinterpret_cast<std::byte*>(body.data()), static_cast<std::uint16_t>(name.size()));
  return Request(o, kOpQueryExtension, body + std::string(name));
}

Result<std::size_t> MemoryStream::ReadSome(std::span<std::byte> buf) {
  // Gives 0 once the input is used up.
  std::size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
  std::memcpy(buf.data(), in_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status MemoryStream::WriteAll(Bytes data) {
  out_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

}  // namespace cloistra::x11::testing
