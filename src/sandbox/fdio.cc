/*
 * Writes whole buffers to a descriptor and makes close-on-exec pipes; failures come back as errors
 * carrying errno, and a failed write may already have delivered part of its data.
 */
#include "sandbox/fdio.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace cloistra::sandbox {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write"));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe"));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace cloistra::sandbox
