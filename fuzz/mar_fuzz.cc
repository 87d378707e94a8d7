// Feeds arbitrary bytes to the update-archive check, as a download of an
// update would deliver them (the embedded test certificates are the anchors).
#include <cstddef>
#include <cstdint>

#include "installer/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> mar(reinterpret_cast<const std::byte*>(data), size);
  auto sigs = cloistra::installer::ParseMARSignatures(mar);
  auto verdict = cloistra::installer::VerifyVeskBrowserMAR(mar);
  // Whatever the check says, the parse it rests on must agree with it.
  if (!sigs && verdict) __builtin_trap();
  return 0;
}
