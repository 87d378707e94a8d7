#include "core/fd.h"

#include <errno.h>
#include <unistd.h>

namespace cloistra {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  int fd = release();
  // EINTR still closed the descriptor on Linux.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError("close"));
  return {};
}

}  // namespace cloistra
