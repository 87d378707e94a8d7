// Feeds arbitrary bytes to the ELF reader as the contents of a library file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dynlib/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::dynlib;
  SpanSource src(std::as_bytes(std::span(data, size)));
  (void)ReadElfHeader(src);
  (void)ReadNeeded(src);
  return 0;
}
