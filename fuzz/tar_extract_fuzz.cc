// Unpacks arbitrary tar bytes (wrapped in XZ, so the fuzzer works on the tar
// layer) into a scratch destination and checks that nothing appeared beside
// it: whatever the archive says, writes stay inside the destination.
#include <stdlib.h>
#include <unistd.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <lzma.h>

#include "core/chan.h"
#include "installer/extract.h"

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tar_extract_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<uint8_t> xz(lzma_stream_buffer_bound(size));
  size_t len = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_NONE, nullptr, data, size, xz.data(), &len, xz.size()) != LZMA_OK) {
    return 0;
  }
  static cloistra::Chan<std::any> never(1);
  const std::string dest = scratch() + "/dest";
  (void)cloistra::installer::ExtractBundle(dest, std::as_bytes(std::span(xz.data(), len)), never);
  for (const auto& e : std::filesystem::directory_iterator(scratch())) {
    if (e.path().filename() != "dest") __builtin_trap();
  }
  std::filesystem::remove_all(dest);
  return 0;
}
