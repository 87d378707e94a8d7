// Helpers for the X11 tests and benchmarks: a private Xvfb with a free
// display number, and what the memory-only helpers offer.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "x11/surrogate.h"
#include "x11/testutil/memstream.h"

namespace cloistra::x11::testing {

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
