// Control-port addresses as VESK_CONTROL_PORT or a setting gives them: any
// text gives (network, address) of a known network, or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = cloistra::config::ParseControlPortString(in);
  if (r && r->first != "tcp" && r->first != "unix") std::abort();
  return 0;
}
