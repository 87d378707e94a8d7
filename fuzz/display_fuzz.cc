// DISPLAY as the environment gives it: a local display with a number of
// decimal digits, or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "x11/display.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An empty name stands for DISPLAY itself.
  if (in.empty()) return 0;
  auto d = cloistra::x11::parseDisplay(in);
  if (!d) return 0;
  if (d->number.empty() || d->number.find_first_not_of("0123456789") != std::string::npos) std::abort();
  return 0;
}
