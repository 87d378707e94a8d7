#include <any>
#include <cstdio>
#include <thread>

#include "core/chan.h"
#include "core/fsutil.h"
#include "diag/diag.h"
#include "installer/extract.h"

namespace cloistra::diag {
namespace {

int cmdExtract(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: cloistra-diag extract ARCHIVE DESTINATION\n");
    return 2;
  }
  auto archive = ReadFile(args[0]);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().What().c_str());
    return 1;
  }
  // SIGINT or SIGTERM cancels between entries, as the install dialog's
  // Cancel button does. The waiter is left behind when extraction ends.
  static Chan<std::any> cancel(1);
  BlockStopSignals();
  std::thread([] {
    WaitForStopSignal();
    cancel.Close();
  }).detach();
  Status s = installer::ExtractBundle(args[1], std::as_bytes(std::span(*archive)), cancel);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    return 1;
  }
  return 0;
}

const Registration reg("extract", "extract ARCHIVE DESTINATION  unpack a bundle archive as the installer does",
                       cmdExtract);

}  // namespace
}  // namespace cloistra::diag
