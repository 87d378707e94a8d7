// The user's custom bridge text: what it accepts is normalised for good, so
// checking the normalised text again gives it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/bridges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cloistra::ui::ValidateBridgeLines;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto once = ValidateBridgeLines(in);
  if (!once) return 0;
  if (once->find("\n\n") != std::string::npos) std::abort();
  auto twice = ValidateBridgeLines(*once);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
