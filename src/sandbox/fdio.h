// Descriptor ownership and full writes for the pipes that feed bwrap.
#pragma once

#include <string_view>

#include "core/error.h"

namespace cloistra::sandbox {

// Owns one descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports what close said (a pipe's last write error can
  // surface here).
  Status Close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR. A reader that has
// gone gives an error (EPIPE), provided SIGPIPE is ignored or blocked in the
// calling thread.
Status WriteAll(int fd, std::string_view data);

// A pipe, both ends close-on-exec: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> MakePipe();

}  // namespace cloistra::sandbox
