// The daemon's container and the updater's container.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "process/process.h"
#include "sandbox/rivara.h"

namespace cloistra::containers {

// Starts a built container. A container that does not start is most often
// a host that lacks what containers need, so the error then carries the host
// checks' findings with their fixes (user namespaces, bubblewrap, seccomp).
Result<std::shared_ptr<process::Process>> Start(sandbox::rivara& r);

// The updater's container can change anything in the bundle, so what the
// other containers get from it may have been planted there: bwrap follows a
// link in a bind's source, to wherever on the host it points. Fails with
// "sandbox: bundle entry is a symbolic link: PATH" when a part of `path`
// below `root` is one; the walk ends at the first part that does not exist,
// which is left to the bind that needs it or the creation of the directory.
Status checkBundlePath(const std::string& root, const std::string& path);

// Clears a name in a tree a container could write, before the launcher
// writes there itself: anything but a regular file at `path` is removed, so
// the write makes a file of its own instead of going through a link planted
// there to whatever it names. Nothing there is fine; "unlink PATH" fails.
Status removeUnlessRegular(const std::string& path);

// The daemon's container: the bundle's daemon directory and address
// databases read-only, the daemon data directory read-write, `veskrc` as its
// configuration file, the host's network, no /proc, and the daemon filter
// (with the transport helper's calls when bridges are in use).
Result<std::shared_ptr<process::Process>> RunVesk(config::Config& cfg, const config::Manifest* manifest,
                                                  std::string_view veskrc);
// The builder RunVesk starts, for inspection.
Result<sandbox::rivara> veskRivara(config::Config& cfg, std::string_view veskrc);

// Applies the update archive `mar` with the bundle's updater in a container
// that sees only the installed bundle and the staging directory, no network.
// Blocks until the updater has finished; its "update.status" decides.
Status RunUpdate(config::Config& cfg, std::string_view mar);
// The builder RunUpdate starts, after staging, for inspection.
Result<sandbox::rivara> updateRivara(config::Config& cfg, std::string_view mar);

// Prepares the updater's staging directory: a copy of the bundle's updater
// (with the bundle copy's permission bits when newly created) and the
// update archive (0600); a verdict left by an earlier run is removed.
Status stageUpdate(const std::string& updateDir, const std::string& installDir, std::string_view mar);

// Reads the updater's verdict from "update.status" in `updateDir`: success
// removes the staging directory; anything but "succeeded" leaves it in place
// for inspection and fails with "failed to apply update: <status>".
Status finishUpdate(const std::string& updateDir);

}  // namespace cloistra::containers
