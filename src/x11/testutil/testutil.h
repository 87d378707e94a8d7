// Helpers for the X11 tests, benchmarks and fuzz targets: byte literals, an
// in-memory Stream, and a private Xvfb with a free display number.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "x11/relay.h"
#include "x11/surrogate.h"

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

// This host's name.
std::string Hostname();

struct ShellResult {
  int status;          // exit status, -1 when the command did not exit normally
  std::string output;  // standard output and error
};
ShellResult Shell(const std::string& command);

// A private Xvfb without TCP on a display number it picked itself.
class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> Start(const std::vector<std::string>& extraArgs = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  int Number() const { return number_; }
  std::string Display() const { return ":" + std::to_string(number_); }
  std::string SocketPath() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

 private:
  Xvfb(pid_t pid, int number) : pid_(pid), number_(number) {}
  pid_t pid_;
  int number_;
};

// A display number that no server holds, kept through its lock file so no
// server takes it meanwhile. A socket placed at SocketPath() is what
// clients of Display() reach.
class DisplaySlot {
 public:
  static Result<std::unique_ptr<DisplaySlot>> Reserve();
  ~DisplaySlot();
  DisplaySlot(const DisplaySlot&) = delete;
  DisplaySlot& operator=(const DisplaySlot&) = delete;

  std::string Display() const { return ":" + std::to_string(number_); }
  std::string SocketPath() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

 private:
  explicit DisplaySlot(int number) : number_(number) {}
  int number_;
};

}  // namespace cloistra::x11::testing
