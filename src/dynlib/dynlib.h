// The host's shared-library cache and the closure of libraries that a set of
// programs needs, so that a container can be given exactly those files.
// The host is x86-64 Linux with the GNU C library; nothing else is supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace cloistra::dynlib {

// The file the dynamic linker's cache is read from.
inline constexpr const char* kCachePath = "/etc/ld.so.cache";

// The flag bits every usable entry has: an ELF libc6 library (0x0003)
// built for x86-64 (0x0300).
inline constexpr std::uint32_t kRequiredCacheFlags = 0x0303;

// One entry of the cache.
struct cacheEntry {
  std::string key;    // the name the dynamic linker looks up ("libc.so.6")
  std::string value;  // absolute path of the file that provides it
  std::uint32_t flags = 0;
  std::uint32_t osVersion = 0;  // lowest kernel version required, one byte per part; 0 for none
  std::uint64_t hwcap = 0;

  friend bool operator==(const cacheEntry&, const cacheEntry&) = default;
};

// Every entry of a cache file in file order, usable or not. Both layouts
// the dynamic linker reads are accepted: an old-format part followed by the
// new format, and the new format alone (what current C libraries write),
// with or without the extension section after the strings. Malformed files
// are refused with a "dynlib: " error; nothing outside `file` is read.
Result<std::vector<cacheEntry>> ParseCacheFile(std::span<const std::byte> file);

// The kernel version a release text ("4.9.0-3-amd64") stands for, in the
// encoding of cacheEntry::osVersion: the first three numeric parts, one byte
// each (wrapping modulo 256), missing parts as zero.
std::uint32_t OsVersionFromRelease(std::string_view release);

// A checker of file paths given to ResolveLibraries; an error refuses the file.
using FilterFunc = std::function<Status(const std::string& path)>;

// The resolver's result: the real path of each library file (all symbolic
// links resolved) to the names that resolved to it, in no particular order.
using LibraryMap = std::map<std::string, std::vector<std::string>>;

// The usable entries of the cache, by name, the preferred entry first.
// Read-only once built; safe to read from several threads.
class Cache {
 public:
  // Keeps the usable entries of `entries` (file order) for a kernel of
  // version `osVersion`: entries that need a newer kernel, whose file is not
  // a 64-bit ELF file, or that lack kRequiredCacheFlags are skipped (debug
  // log); entries of one name are then ordered higher hwcap or osVersion
  // first, the file's order kept otherwise.
  static Cache FromEntries(std::vector<cacheEntry> entries, std::uint32_t osVersion);

  // The path of the preferred entry for `name`; empty when there is none.
  std::string GetLibraryPath(std::string_view name) const;

  // The entries of `name`, preferred first; empty when there are none.
  std::span<const cacheEntry> Entries(std::string_view name) const;

  // The names that have entries, in the order of their first entry in the file.
  const std::vector<std::string>& Keys() const { return keys_; }

  // The transitive closure of the DT_NEEDED libraries of `binaries`, plus
  // `extraLibs` (names loaded at run time without being declared), which
  // count as needed by the first binary. The directories of `ldLibraryPath`
  // (colon-separated) are searched before the cache, as they will be inside
  // the container: names found there are examined but left out of the
  // result. `filter`, when given, sees every file before it is read. The
  // first failure (filter refusal, unreadable ELF file, unknown name, broken
  // link) ends the resolution with that error.
  Result<LibraryMap> ResolveLibraries(const std::vector<std::string>& binaries,
                                      const std::vector<std::string>& extraLibs,
                                      std::string_view ldLibraryPath,
                                      const FilterFunc& filter = nullptr) const;

 private:
  std::unordered_map<std::string, std::vector<cacheEntry>> entries_;
  std::vector<std::string> keys_;
};

// Reads kCachePath and keeps its usable entries for the running kernel.
// A read error is returned as it is; a malformed file fails as
// ParseCacheFile does. Opens every listed file that the running kernel can
// load, so it is meant for container building, not program start.
Result<Cache> LoadCache();

// Reads the cache file at `path` for a kernel of version `osVersion`.
Result<Cache> LoadCacheFile(const std::string& path, std::uint32_t osVersion);

// The running kernel's version as OsVersionFromRelease gives it.
std::uint32_t RunningOsVersion();

// The host's program interpreter.
struct LdSo {
  std::string realPath;  // with every symbolic link resolved
  std::string path;      // "/lib64/ld-linux-x86-64.so.2" or "/lib/ld-linux-x86-64.so.2"
};

// Error when neither conventional path holds the dynamic linker.
extern const Error& ErrLdSoNotFound;

// Finds the dynamic linker at its conventional path, "/lib64" first, then
// "/lib", taking its file from the cache. Callers bind realPath at path.
Result<LdSo> FindLdSo(const Cache& cache);

// FindLdSo over the directories `dirs`, in order.
Result<LdSo> FindLdSoIn(const Cache& cache, std::span<const std::string> dirs);

// Succeeds when the file at `path` is an ELF file of class ELFCLASS64.
Status ValidateLibraryClass(const std::string& path);

}  // namespace cloistra::dynlib
