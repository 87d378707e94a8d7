// Descriptor ownership and full writes for the pipes that feed bwrap.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace cloistra::sandbox {

using cloistra::UniqueFd;

// Writes all of `data`, retrying short writes and EINTR. A reader that has
// gone gives an error (EPIPE), provided SIGPIPE is ignored or blocked in the
// calling thread.
Status WriteAll(int fd, std::string_view data);

// A pipe, both ends close-on-exec: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> MakePipe();

}  // namespace cloistra::sandbox
