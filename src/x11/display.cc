/*
 * Picks the host display a sandboxed browser is to reach and starts the surrogate in front of it.
 * New resolves the name and derives the host socket from the display number, LaunchSurrogate uses
 * both, and Socket hands out the listening path only after a successful launch.
 */
#include "x11/display.h"

#include <cstdlib>

#include "core/fsutil.h"
#include "core/log.h"
#include "x11/xauth.h"

namespace cloistra::x11 {

Result<DisplayName> parseDisplay(std::string_view display) {
  std::string name(display);
  if (name.empty()) {
    if (const char* d = std::getenv("DISPLAY"); d != nullptr) name = d;
  }
  if (name.empty()) return Fail(Error("sandbox: no DISPLAY env var set"));
  if (name[0] != ':') return Fail(Error("sandbox: non-local X11 displays not supported"));
  std::string_view rest(name);
  // "::12abc" loses its colons here and gives the number "12". For ":" the search finds nothing,
  // and min turns that into an empty rest.
  rest.remove_prefix(std::min(rest.find_first_not_of(':'), rest.size()));
  std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  if (digits == 0) return Fail(Error("sandbox: failed to determine X11 display"));
  return DisplayName{name, std::string(rest.substr(0, digits))};
}

Result<SandboxedX11> SandboxedX11::New(std::string_view display, std::string_view hostname, std::string pSock) {
  DisplayName d = TRY(parseDisplay(display));
  SandboxedX11 x;
  x.hDisplay_ = d.name;
  x.hSock_ = JoinPath("/tmp/.X11-unix", "X" + d.number);
  x.pSock_ = std::move(pSock);
  if (auto a = craftAuthority(hostname, d.number)) {
    x.Xauthority = std::move(*a);
  } else {
    log::Debugf("sandbox: Xauthority: {}", a.error());
  }
  return x;
}

Status SandboxedX11::LaunchSurrogate() {
  log::Printf("sandbox: X11: Launching surrogate");
  Surrogate = TRY(launchSurrogate(hSock_, pSock_, hDisplay_));
  // Not reached when the launch fails, so Socket() still aborts then.
  launched_ = true;
  return {};
}

const std::string& SandboxedX11::Socket() const {
  if (!launched_) {
    log::Print("BUG: Socket() called prior to LaunchSurrogate");
    std::abort();
  }
  return pSock_;
}

}  // namespace cloistra::x11
