/*
 * Fills a buffer from getrandom, looping because one call may be interrupted or deliver fewer
 * bytes than asked for.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

namespace cloistra {

Status FillRandom(std::span<std::byte> out) {
  // An empty span makes no system call and succeeds.
  for (std::size_t done = 0; done < out.size();) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("getrandom"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace cloistra
