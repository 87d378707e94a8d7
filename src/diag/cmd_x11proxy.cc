/*
 * Serves the X11 surrogate on a socket path until a stop signal arrives. The main thread parses
 * the options, blocks the signals, creates and launches the surrogate, then sleeps in
 * WaitForStopSignal and closes it on waking.
 */
#include <cstdio>
#include <string>

#include "core/log.h"
#include "diag/diag.h"
#include "x11/display.h"

namespace cloistra::diag {
namespace {

int cmdX11Proxy(const std::vector<std::string>& args) {
  std::string display, socket;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-debug") {
      // Takes effect during parsing, so debug output is on before the surrogate is created.
      log::SetDebug(true);
    } else if (args[i] == "--display" && i + 1 < args.size()) {
      display = args[++i];
    } else if (args[i] == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else {
      // An empty socket stands for every usage error: unknown option, missing value or no
      // --socket.
      socket.clear();
      break;
    }
  }
  if (socket.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag x11-proxy [-debug] [--display D] --socket PATH\n");
    return 2;
  }
  // Before any thread starts, so that all of them leave the signals to us.
  BlockStopSignals();
  // The display is an empty string when --display was not given.
  auto x = x11::SandboxedX11::New(display, "", socket);
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().What().c_str());
    return 1;
  }
  if (auto s = x->LaunchSurrogate(); !s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    return 1;
  }
  WaitForStopSignal();
  log::Printf("sandbox: X11: Cleaning up surrogate");
  x->Surrogate->Close();
  return 0;
}

const Registration reg("x11-proxy",
                       "x11-proxy [-debug] [--display D] --socket PATH  serve the filtering X11 surrogate at PATH",
                       cmdX11Proxy);

}  // namespace
}  // namespace cloistra::diag
