// Unpacking of a bundle archive (XZ-compressed tar) from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/error.h"

namespace cloistra::installer {

// "tar extraction canceled": returned when `cancel` became ready.
extern const Error& ErrExtractionCanceled;

// The most a bundle may unpack to, in file bytes: several times the real
// bundle, far below what a disk-filling archive would write.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{2} << 30;

// Maps a tar entry name to its relative path below the destination: the
// first "/" separated part (the container directory) is dropped and the rest
// cleaned ("." and empty parts removed, ".." resolved). Gives "" for the
// container directory itself; a result that is ".." or starts with "../"
// leaves the destination.
std::string BundleEntryPath(std::string_view name);

// Unpacks `archive` with the container directory dropped: directories and
// regular files (and any other entry type, as a regular file) with their
// permission bits, files with their times. Symbolic links, top-level files,
// paths leaving the destination, names over 4096 bytes or 128 levels,
// headers the reader could only half read, and files that together pass
// `maxUnpackedBytes` are refused. `cancel` is polled between entries and
// between the blocks of an entry (a value or a close cancels).
//
// The tree is unpacked into a fresh sibling of `destination` (see
// StagingPath), handed to `check` when given (which may also finish it), and
// only then swapped in for `destination` in one rename; the old tree is
// removed afterwards. Whatever fails, is cancelled or is killed before the
// swap leaves `destination` as it was (and a failure removes the sibling).
// Errors: ErrExtractionCanceled, "expecting container dir, got file: %v",
// "symlinks not supported: %v", "path leaves the destination: %v", "path
// too long: ...", "path too deep: ...", "unpacked size exceeds N bytes:
// %v", the check's, and the decoder's, tar reader's and file system's own.
Status ExtractBundle(const std::string& destination, std::span<const std::byte> archive, const Selectable& cancel,
                     const std::function<Status(const std::string& tree)>& check,
                     std::uint64_t maxUnpackedBytes = kMaxUnpackedBytes);
Status ExtractBundle(const std::string& destination, std::span<const std::byte> archive, const Selectable& cancel,
                     std::uint64_t maxUnpackedBytes = kMaxUnpackedBytes);

// The hidden sibling ".NAME.WHAT" of `destination` that a new tree is built
// in ("new") or an old one set aside in ("old").
std::string StagingPath(const std::string& destination, std::string_view what);

// Puts the finished tree at `tree` in the place of `destination` (which
// may not exist yet) and removes the tree it replaced.
Status SwapInTree(const std::string& tree, const std::string& destination);

}  // namespace cloistra::installer
