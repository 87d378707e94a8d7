// Download addresses: a request only for an http or https URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  auto r = cloistra::download::NewRequest(url);
  if (r && (*r)->URL() != url) std::abort();
  return 0;
}
