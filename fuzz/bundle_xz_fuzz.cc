// Unpacks arbitrary bytes as a downloaded bundle: the XZ layer (streams,
// blocks, padding, index) is the fuzzer's, whatever tar it may hold. Writes
// stay inside the destination.
#include <stdlib.h>
#include <unistd.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "core/chan.h"
#include "installer/extract.h"

namespace {

// Removed when the process exits, so that runs (each corpus replay in the
// test suite among them) leave no directory behind.
char scratchPath[64];
void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratchPath, ec);
}
std::string keepScratch(const char* dir) {
  std::snprintf(scratchPath, sizeof scratchPath, "%s", dir);
  std::atexit(removeScratch);
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string scratch = [] {
    // Memory-backed where there is such a file system: every input makes
    // and removes a tree.
    char shm[] = "/dev/shm/bundle_xz_fuzz.XXXXXX";
    char tmpl[] = "/tmp/bundle_xz_fuzz.XXXXXX";
    if (mkdtemp(shm) != nullptr) return keepScratch(shm);
    if (mkdtemp(tmpl) == nullptr) abort();
    return keepScratch(tmpl);
  }();
  static cloistra::Chan<std::any> never(1);
  const std::string dest = scratch + "/dest";
  (void)cloistra::installer::ExtractBundle(dest, std::as_bytes(std::span(data, size)), never);
  for (const auto& e : std::filesystem::directory_iterator(scratch)) {
    if (e.path().filename() != "dest") __builtin_trap();
  }
  std::filesystem::remove_all(dest);
  return 0;
}
