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

// Wraps the bytes in an XZ stream of one uncompressed block: the fuzzer sees
// the tar layer directly, and no compressor runs for each input.
bool wrapXZ(const std::uint8_t* data, std::size_t size, std::vector<uint8_t>& out) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.check = LZMA_CHECK_NONE;
  block.filters = filters;
  lzma_stream_flags flags{};
  flags.check = LZMA_CHECK_NONE;
  out.resize(LZMA_STREAM_HEADER_SIZE + lzma_block_buffer_bound(size) + 64 + LZMA_STREAM_HEADER_SIZE);
  size_t pos = LZMA_STREAM_HEADER_SIZE;
  if (lzma_stream_header_encode(&flags, out.data()) != LZMA_OK) return false;
  if (lzma_block_uncomp_encode(&block, data, size, out.data(), &pos, out.size()) != LZMA_OK) return false;
  lzma_index* index = lzma_index_init(nullptr);
  bool ok = index != nullptr &&
            lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), block.uncompressed_size) == LZMA_OK &&
            lzma_index_buffer_encode(index, out.data(), &pos, out.size()) == LZMA_OK;
  flags.backward_size = index != nullptr ? lzma_index_size(index) : 0;
  lzma_index_end(index, nullptr);
  if (!ok || lzma_stream_footer_encode(&flags, out.data() + pos) != LZMA_OK) return false;
  out.resize(pos + LZMA_STREAM_HEADER_SIZE);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<uint8_t> xz;
  if (!wrapXZ(data, size, xz)) return 0;
  const std::size_t len = xz.size();
  static cloistra::Chan<std::any> never(1);
  const std::string dest = scratch() + "/dest";
  (void)cloistra::installer::ExtractBundle(dest, std::as_bytes(std::span(xz.data(), len)), never);
  for (const auto& e : std::filesystem::directory_iterator(scratch())) {
    if (e.path().filename() != "dest") __builtin_trap();
  }
  std::filesystem::remove_all(dest);
  return 0;
}
