// Update-signing certificates from DER, as a deployment or --cert gives them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "installer/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)cloistra::installer::ParseMARCert(std::as_bytes(std::span(data, size)));
  return 0;
}
