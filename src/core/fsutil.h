// Small file helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cloistra {

// False for an empty path or one that cannot be examined (a final symbolic
// link is not followed); otherwise whether it is a directory.
bool DirExists(const std::string& path);

// False only when examining the path (without following a final symbolic
// link) says it does not exist; any other outcome counts as existing.
bool FileExists(const std::string& path);

// Creates `path` and its missing parents with `mode`.
Status MkdirAll(const std::string& path, unsigned mode);

// Reads a whole file. The error keeps errno (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

// Reads a whole file that must be a regular one (a final symbolic link is
// followed) of at most `maxBytes`. Opening never waits, so a FIFO or device
// at the path is refused at once: "PATH: not a regular file", "PATH: larger
// than N bytes". Other errors keep errno (ENOENT for a missing file).
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Replaces the file's content atomically: a new file beside it is written,
// flushed and renamed over the old one, so a crash or a full disk never
// leaves a truncated file. A new file gets `mode`; an existing one keeps its
// mode. A path that is a symbolic link is written through to its target.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Removes what WriteFileAtomic leaves beside `path` when the process dies
// mid-write: regular files named as its temporaries are. Call it only where
// no other writer of the file can be at work. Failures are ignored.
void RemoveStaleTemporaries(const std::string& path);

// Joins two path parts with one "/".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace cloistra
