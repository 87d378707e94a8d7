// The download client's codecs of response headers: each input is read as
// a header line and as a Content-Disposition value.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto line = cloistra::download::ParseHeaderLine(in);
  if (line.kind == cloistra::download::HeaderLine::kField) {
    // Name and value are views into the line.
    if (line.name.data() < in.data() || line.value.data() + line.value.size() > in.data() + in.size()) std::abort();
    (void)cloistra::download::ParseContentLength(line.value);
  }
  auto name = cloistra::download::DispositionFilename(in);
  // A name can only come from a filename parameter.
  if (name && strcasestr(in.c_str(), "filename") == nullptr && in.find('\0') == std::string::npos) std::abort();
  return 0;
}
