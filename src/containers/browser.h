// The browser's container: the installed bundle read-only, its profile,
// a fake home, the two surrogate sockets and the preload stub that turns
// the browser's TCP connections into connections to them, the X11
// surrogate as its display, exactly the libraries it needs and the browser
// filter. It has no network of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "process/process.h"
#include "sandbox/rivara.h"
#include "x11/display.h"

namespace cloistra::vesk {
class Vesk;
}

namespace cloistra::containers {

// The profile's four extension packages, each bound read-only into the
// container's in-memory extensions directory.
inline constexpr const char* kBrowserExtensions[] = {
    "{73a6fe31-595d-460b-a920-fcc0f8843232}.xpi",
    "veskbutton@vesk.invalid.xpi",
    "https-upgrade@vesk.invalid.xpi",
    "vesk-launcher@vesk.invalid.xpi",
};

// Host paths of the daemon handle's two surrogate sockets.
struct surrogateSockets {
  std::string control;
  std::string socks;
};

// A browser container ready to start: every option added and the X11
// surrogate listening. Dropping it without starting closes the surrogate.
struct browserLaunch {
  browserLaunch(sandbox::rivara r, std::unique_ptr<x11::SandboxedX11> x) : r(std::move(r)), x11(std::move(x)) {}
  browserLaunch(browserLaunch&&) = default;
  ~browserLaunch();
  sandbox::rivara r;
  std::unique_ptr<x11::SandboxedX11> x11;
};

// Builds the browser's container for the bundle in cfg's install
// directory and starts its X11 surrogate; nothing runs yet.
Result<browserLaunch> prepareVeskBrowser(config::Config& cfg, const config::Manifest* manifest,
                                         const surrogateSockets& sockets);

// Starts a prepared container. On success the surrogate is closed when the
// container ends (a termination hook), and a browser that ends on its own
// at start is logged with its exit status; on failure it is closed at once.
Result<std::shared_ptr<process::Process>> startVeskBrowser(browserLaunch launch);

// Both steps for the daemon handle's running surrogates.
Result<std::shared_ptr<process::Process>> RunVeskBrowser(config::Config& cfg, const config::Manifest* manifest,
                                                         vesk::Vesk& vesk);
// The same with the surrogate sockets named directly (a daemon served by
// another process).
Result<std::shared_ptr<process::Process>> RunVeskBrowserWith(config::Config& cfg, const config::Manifest* manifest,
                                                             const surrogateSockets& sockets);

// Forgets the library cache and the last library closure, which make a
// further start in the same process quicker; the next start reads them
// anew. For a caller that starts no other container for a long while.
void DropLaunchCaches();

// The resolver's check of every library file: with codecs disallowed a file
// whose name starts, in any case, with libstreamer, libgstapp, libgstvideo
// or libavcodec is refused with "sandbox: Attempted to load AV codec when
// disabled: NAME" (the name as written).
Status filterCodecs(const std::string& path, bool codecsAllowed);

// The first codec library of the preference table that the cache holds, or
// empty.
std::string preferredCodec(const dynlib::Cache& cache);

// True on a kernel with the PaX hardening patch.
bool IsGrsecKernel();

// Marks `path` for PaX ("m": no MPROTECT) on such a kernel, unless already
// marked; removes a marking on any other kernel. The second form takes the
// kernel's kind as given.
Status applyPaXAttributes(const std::string& path);
Status applyPaXAttributesFor(const std::string& path, bool grsecKernel);

// The empty "/proc/self/environ" that older alpha bundles need; only
// possible, and only added, when the container's /proc is the fake
// directory chain rather than a proc file system.
void selfRandoWorkaround(sandbox::rivara& r, const config::Manifest* manifest);

}  // namespace cloistra::containers
