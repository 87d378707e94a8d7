/*
 * Writes one embedded asset unchanged to standard output, exiting with 2 for a wrong number of
 * arguments and 1 for a failed lookup or write.
 */
#include <unistd.h>

#include <cstdio>

#include "data/asset.h"
#include "diag/diag.h"

namespace cloistra::diag {
namespace {

int cmdAsset(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: cloistra-diag asset NAME\n");
    return 2;
  }
  auto r = data::Asset(args[0]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().What().c_str());
    return 1;
  }
  // The flush counts too, since a full disk may show only when buffered bytes are written out.
  return std::fwrite(r->data(), 1, r->size(), stdout) == r->size() && std::fflush(stdout) == 0 ? 0 : 1;
}

const Registration reg("asset", "asset NAME            write an embedded file to standard output", cmdAsset);

}  // namespace
}  // namespace cloistra::diag
