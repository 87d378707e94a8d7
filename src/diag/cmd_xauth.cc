/*
 * Builds an X authority file for a display and host name and writes it to stdout. Both options may
 * be left out, in which case empty strings are passed on.
 */
#include <cstdio>
#include <string>

#include "diag/diag.h"
#include "x11/display.h"
#include "x11/xauth.h"

namespace cloistra::diag {
namespace {

int cmdXauth(const std::vector<std::string>& args) {
  std::string display, hostname;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--display" && i + 1 < args.size()) {
      display = args[++i];
    } else if (args[i] == "--hostname" && i + 1 < args.size()) {
      hostname = args[++i];
    } else {
      std::fprintf(stderr, "usage: cloistra-diag xauth [--display D] [--hostname H]\n");
      return 2;
    }
  }
  auto d = x11::parseDisplay(display);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().What().c_str());
    return 1;
  }
  // Only the number of the parsed display is used: for ":1" that is 1.
  auto a = x11::craftAuthority(hostname, d->number);
  if (!a) {
    std::fprintf(stderr, "sandbox: Xauthority: %s\n", a.error().What().c_str());
    return 1;
  }
  // The data is binary and may hold zero bytes, so it is written by size and not as a string.
  return std::fwrite(a->data(), 1, a->size(), stdout) == a->size() && std::fflush(stdout) == 0 ? 0 : 1;
}

const Registration reg("xauth", "xauth [--display D] [--hostname H]  write the container's X authority file", cmdXauth);

}  // namespace
}  // namespace cloistra::diag
