// What bwrap tells the launcher: its version text (first byte even) and its
// info record (odd).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sandbox/rivara.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::sandbox;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto pid = parseBwrapInfo(in);
    if (pid && *pid <= 0) std::abort();
  } else {
    auto v = parseBwrapVersion(in);
    if (v) (void)v->atLeast(0, 8, 0);
  }
  return 0;
}
