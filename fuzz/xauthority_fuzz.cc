// The user's X authority file, as bytes anyone with write access to it can
// shape: a found entry is one that encodes again and is found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "x11/xauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::x11;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = FindAuthorityEntry(in, "host", "0");
  if (!e) return 0;
  if (e->family != kFamilyLocal || e->address != "host" || e->number != "0") std::abort();
  auto encoded = EncodeAuthorityEntry(*e);
  if (!encoded) std::abort();
  auto back = FindAuthorityEntry(*encoded, "host", "0");
  if (!back || *back != *e) std::abort();
  return 0;
}
