// The armoured detached signature that comes with a downloaded bundle,
// checked against the embedded (test) signing key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)cloistra::installer::ValidatePGPSignature(cloistra::installer::AsBytes("bundle"), in);
  return 0;
}
