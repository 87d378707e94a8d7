// Unpacks arbitrary tar bytes (wrapped in XZ, so the fuzzer works on the tar
// layer) into a scratch destination and checks that nothing appeared beside
// it: whatever the archive says, writes stay inside the destination.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <lzma.h>

#include "core/chan.h"
#include "installer/extract.h"
#include "scratch.h"

namespace {

const std::string& scratch() { return fuzzing::ScratchDir("tar_extract_fuzz"); }

// Wraps the bytes in an XZ stream of one block of uncompressed LZMA2 chunks:
// the fuzzer sees the tar layer directly and no compressor runs per input.
// The block header leaves the sizes out, so the decoder works on the calling
// thread and starts none of its own.
bool wrapXZ(const std::uint8_t* data, std::size_t size, std::vector<uint8_t>& out) {
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, 0)) return false;
  opt.dict_size = LZMA_DICT_SIZE_MIN;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.check = LZMA_CHECK_NONE;
  block.filters = filters;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  if (lzma_block_header_size(&block) != LZMA_OK) return false;
  lzma_stream_flags flags{};
  flags.check = LZMA_CHECK_NONE;
  out.assign(LZMA_STREAM_HEADER_SIZE + block.header_size, 0);
  if (lzma_stream_header_encode(&flags, out.data()) != LZMA_OK) return false;
  if (lzma_block_header_encode(&block, out.data() + LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return false;
  // Chunks of up to 64 KiB: 1 (the first, resetting the dictionary) or 2,
  // the size less one in big-endian order, the bytes; then the end marker.
  for (std::size_t at = 0; at < size;) {
    std::size_t n = std::min<std::size_t>(size - at, 1 << 16);
    out.push_back(at == 0 ? 1 : 2);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data + at, data + at + n);
    at += n;
  }
  out.push_back(0);
  const lzma_vli unpadded = out.size() - LZMA_STREAM_HEADER_SIZE;
  while (out.size() % 4 != 0) out.push_back(0);
  lzma_index* index = lzma_index_init(nullptr);
  if (index == nullptr) return false;
  bool ok = lzma_index_append(index, nullptr, unpadded, size) == LZMA_OK;
  std::size_t pos = out.size();
  out.resize(pos + lzma_index_size(index) + LZMA_STREAM_HEADER_SIZE);
  ok = ok && lzma_index_buffer_encode(index, out.data(), &pos, out.size()) == LZMA_OK;
  flags.backward_size = lzma_index_size(index);
  lzma_index_end(index, nullptr);
  return ok && lzma_stream_footer_encode(&flags, out.data() + pos) == LZMA_OK;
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
