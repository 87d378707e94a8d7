// X11 display access for one sandboxed browser: which host display to
// reach, the authority entry the container gets, and the filtering
// surrogate whose socket becomes the container's display ":0".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "x11/surrogate.h"

namespace cloistra::x11 {

// A display name split into its parts: ":1.0" has the number "1".
struct DisplayName {
  std::string name;    // as given, screen suffix included
  std::string number;  // decimal digits
};

// The display `display`, or DISPLAY when that is empty. Only local
// displays (":N") are accepted.
Result<DisplayName> parseDisplay(std::string_view display);

class SandboxedX11 {
 public:
  // `display` overrides DISPLAY when not empty; `hostname` is the
  // container's host name (the host's own when empty); `pSock` is where the
  // surrogate is to listen. A missing authority is not an error: Xauthority
  // is then empty and the container gets none.
  static Result<SandboxedX11> New(std::string_view display, std::string_view hostname, std::string pSock);

  // Starts the surrogate: queries the server's allowed extensions and
  // listens at pSock.
  Status LaunchSurrogate();

  // The path the container binds as its X socket. Only after a successful
  // LaunchSurrogate; before that the program stops.
  const std::string& Socket() const;

  const std::string& hSock() const { return hSock_; }
  const std::string& pSock() const { return pSock_; }
  const std::string& hDisplay() const { return hDisplay_; }

  // The display name inside the container.
  std::string Display = ":0";
  // The crafted authority file, or empty.
  std::string Xauthority;
  std::unique_ptr<x11::Surrogate> Surrogate;

 private:
  SandboxedX11() = default;

  std::string hSock_;
  std::string pSock_;
  std::string hDisplay_;
  bool launched_ = false;
};

}  // namespace cloistra::x11
