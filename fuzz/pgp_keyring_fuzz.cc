// The armoured OpenPGP key ring a deployment or --keyring gives, looked up
// by the key ID the launcher is built with.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "installer/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ring = cloistra::installer::BundleKeyRing::Load(in, "BFAB518C48DD3F4C", 1767225600);
  if (ring) (void)ring->Verify(cloistra::installer::AsBytes("bundle"), in);
  return 0;
}
