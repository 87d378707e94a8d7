// The configuration file decoder: any bytes give a configuration or an
// error, and a decoded configuration survives its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::config;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Config c;
  if (!c.Decode(in)) return 0;
  const std::string once = c.Encode();
  Config again;
  if (!again.Decode(once) || again.Encode() != once) std::abort();
  return 0;
}
