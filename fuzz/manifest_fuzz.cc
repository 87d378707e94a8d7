// The manifest decoder and the bundle version comparison that reads its
// version: a decoded manifest survives its own encoding unchanged, and the
// comparison is antisymmetric wherever both versions parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::config;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Manifest m;
  if (m.Decode(in)) {
    const std::string once = m.Encode();
    Manifest again;
    if (!again.Decode(once) || again.Encode() != once) std::abort();
    (void)m.BundleVersionAtLeast("13.0.1");
    (void)m.BundleUpdateVersionValid("13.0.1");
  }
  // The input itself as two versions, split at its first newline.
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto ab = bundleVersionCompare(in.substr(0, nl), in.substr(nl + 1));
  auto ba = bundleVersionCompare(in.substr(nl + 1), in.substr(0, nl));
  if (ab.has_value() != ba.has_value() || (ab && *ab != -*ba)) std::abort();
  return 0;
}
