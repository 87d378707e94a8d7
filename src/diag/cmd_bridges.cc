// bridges: validates custom bridge lines from standard input as the
// configuration dialog does and prints the normalised lines.
#include <cstdio>
#include <iostream>
#include <iterator>

#include "diag/diag.h"
#include "launcher/bridges.h"

namespace cloistra::diag {
namespace {

int cmdBridges(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag bridges < LINES\n");
    return 2;
  }
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto lines = ui::ValidateBridgeLines(text);
  if (!lines) {
    std::fprintf(stderr, "%s\n", lines.error().What().c_str());
    return 1;
  }
  std::printf("%s\n", lines->c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

const Registration reg("bridges", "bridges               validate custom bridge lines read from standard input",
                       cmdBridges);

}  // namespace
}  // namespace cloistra::diag
