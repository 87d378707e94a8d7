// Feeds arbitrary bytes to the ld.so.cache parser, as a damaged or hostile
// cache file would present them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dynlib/dynlib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)cloistra::dynlib::ParseCacheFile(std::as_bytes(std::span(data, size)));
  return 0;
}
