// Copies into the in-memory sink of a large body. Internal to the library.
#pragma once

#include <cstddef>

namespace cloistra::download::internal {

// Copies `n` bytes to `dst` with stores that bypass the processor's
// caches, and makes them visible to other threads before it returns. A body
// of hundreds of megabytes is not read again while it arrives, and an
// ordinary copy first reads every line of its fresh destination into the
// cache only to overwrite it: about half of the copy's cost. Only for large
// destinations; a small body is read soon after, better from the cache.
void StreamCopy(char* dst, const char* src, std::size_t n);

}  // namespace cloistra::download::internal
