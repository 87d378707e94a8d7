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
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string& scratch = fuzzing::ScratchDir("bundle_xz_fuzz");
  static cloistra::Chan<std::any> never(1);
  const std::string dest = scratch + "/dest";
  (void)cloistra::installer::ExtractBundle(dest, std::as_bytes(std::span(data, size)), never);
  for (const auto& e : std::filesystem::directory_iterator(scratch)) {
    if (e.path().filename() != "dest") __builtin_trap();
  }
  std::filesystem::remove_all(dest);
  return 0;
}
