// The Content-Disposition parser of the download client's file mode.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/mediatype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto name = cloistra::download::DispositionFilename(in);
  // A name can only come from a filename parameter.
  if (name && strcasestr(in.c_str(), "filename") == nullptr && in.find('\0') == std::string::npos) std::abort();
  return 0;
}
