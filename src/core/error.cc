#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace cloistra {

Error ErrnoError(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error::System(fmt::format("{}: {}", what, text), errnum);
}

Error ErrnoError(std::string_view what) { return ErrnoError(what, errno); }

}  // namespace cloistra
