/*
 * Turns a subcommand's arguments into a browser container ready to start. parseBrowserArgs creates
 * the configuration, derives default socket paths from it and lets the options replace them;
 * prepareBrowser hands the result to the container's preparation and turns a failure of either
 * step into a printed message and an exit status.
 */
#include "diag/browser_common.h"

#include <cstdio>

#include "core/fsutil.h"
#include "launcher/tables.h"

namespace cloistra::diag {

Result<browserArgs> parseBrowserArgs(const std::vector<std::string>& args, bool allowProgram) {
  browserArgs out;
  out.cfg = TRY(config::New(ui::Tables().Version));
  out.sockets = {JoinPath(out.cfg->RuntimeDir, "control"), JoinPath(out.cfg->RuntimeDir, "socks")};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option given last, with no value after it, fails this test and is reported as unknown.
    if ((a == "--socks" || a == "--control") && i + 1 < args.size()) {
      (a == "--socks" ? out.sockets.socks : out.sockets.control) = args[++i];
    } else if (a == "--" && allowProgram && i + 1 < args.size()) {
      // Everything after "--" goes to the program unread, even a further --socks.
      out.program.assign(args.begin() + long(i) + 1, args.end());
      break;
    } else {
      return Fail(Errorf("unknown option {}", a));
    }
  }
  if (auto m = config::LoadManifest(*out.cfg)) out.manifest = std::move(*m);
  return out;
}

std::expected<preparedBrowser, int> prepareBrowser(const std::vector<std::string>& args, bool allowProgram,
                                                   const char* usage) {
  auto a = parseBrowserArgs(args, allowProgram);
  if (!a) {
    std::fprintf(stderr, "%s\nusage: %s\n", a.error().What().c_str(), usage);
    return std::unexpected(2);
  }
  auto launch = containers::prepareVeskBrowser(*a->cfg, a->manifest.get(), a->sockets);
  if (!launch) {
    std::fprintf(stderr, "%s\n", launch.error().What().c_str());
    return std::unexpected(1);
  }
  // Moving the arguments moves only the pointer to the configuration, so the object the launch
  // refers to keeps its address.
  return preparedBrowser{std::move(*a), std::move(*launch)};
}

}  // namespace cloistra::diag
