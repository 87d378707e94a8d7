// Memory-only helpers for the X11 tests and fuzz targets: byte literals,
// request builders and an in-memory Stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "x11/relay.h"

namespace cloistra::x11::testing {

// Bytes from hex pairs; blanks between them are ignored ("6c 00 0b00").
std::string Hex(std::string_view hex);

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// A request with the given opcode, data byte and body (padded to 4 bytes).
std::string Request(ByteOrder o, std::uint8_t opcode, std::string_view body = {}, std::uint8_t data = 0);
// The same in the extended form with a 32-bit length.
std::string BigRequest(ByteOrder o, std::uint8_t opcode, std::string_view body = {});
// A QueryExtension request for `name`.
std::string QueryExtension(ByteOrder o, std::string_view name);

// Serves `input` to readers, at most `chunk` bytes a read, and keeps what
// is written.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string input = {}, std::size_t chunk = SIZE_MAX) : in_(std::move(input)), chunk_(chunk) {}
  Result<std::size_t> ReadSome(std::span<std::byte> buf) override;
  Status WriteAll(Bytes data) override;
  void Shutdown() override {}

  const std::string& Written() const { return out_; }
  std::size_t Unread() const { return in_.size() - pos_; }

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::string out_;
};

}  // namespace cloistra::x11::testing
