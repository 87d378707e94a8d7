// Feeds arbitrary bytes to the parsers of the update service's documents: the
// downloads listing, the endpoint table and the update description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  using namespace cloistra::installer;
  (void)GetDownloadsEntry("linux64", "en-US", doc);
  (void)ParseInstallURLs(doc);
  auto u = GetUpdateEntry(doc);
  if (u && u->has_value() && (*u)->Patch.size() > size) __builtin_trap();
  return 0;
}
