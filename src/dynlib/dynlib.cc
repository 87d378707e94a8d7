/*
 * Turns the dynamic linker's cache into a lookup table of loadable libraries and follows DT_NEEDED
 * names through it to a set of real files. Bytes pass through ParseCacheFile, which checks offsets
 * before using them, and then through Cache::FromEntries, which opens candidate files to drop the
 * unusable ones. ResolveLibraries and FindLdSoIn then only read the finished Cache. Failures
 * travel up as Result values, and the first one ends the operation, except in FromEntries, where a
 * bad entry is just skipped.
 */
#include "dynlib/dynlib.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <fmt/ranges.h>

#include "core/fsutil.h"
#include "core/log.h"
#include "dynlib/elf.h"

namespace cloistra::dynlib {

// Never deleted, so the reference stays valid even while static objects are destroyed at exit.
const Error& ErrLdSoNotFound = *new Error(Error::System("file does not exist", ENOENT));

namespace {

// The explicit length keeps the trailing NUL in the comparison; without it the view would stop
// after 11 characters.
constexpr std::string_view kOldMagic{"ld.so-1.7.0\0", 12};
constexpr std::string_view kNewMagic{"glibc-ld.so.cache1.1"};
// 12 bytes of magic and the 32-bit entry count at offset 12.
constexpr std::size_t kOldHeaderSize = 16;
constexpr std::size_t kOldEntrySize = 12;
constexpr std::size_t kNewHeaderSize = 48;
// Flags at 0, key offset at 4, value offset at 8, osVersion at 12 and the 64-bit hwcap at 16,
// which ends the entry at 24.
constexpr std::size_t kNewEntrySize = 24;
// The new header's word that, since the C library's 2.33 release, holds the
// offset of the extension section which follows the string table.
constexpr std::size_t kExtensionOffsetField = 32;
constexpr std::string_view kLdSoName = "ld-linux-x86-64.so.2";

// Copying with memcpy permits any alignment. The bounds are the caller's duty: at + 4 must not
// exceed b.size().
std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

std::uint64_t u64(std::span<const std::byte> b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

bool hasPrefix(std::span<const std::byte> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

Result<std::string> cacheString(std::span<const std::byte> part, std::uint32_t off) {
  // Offsets count from the start of the new-format part, not of its string table. An offset equal
  // to the size passes this test, but the search then covers zero bytes and fails as unterminated.
  if (off > part.size()) return Fail(Error("dynlib: string table index out of bounds"));
  const auto* begin = reinterpret_cast<const char*>(part.data()) + off;
  const auto* end = static_cast<const char*>(std::memchr(begin, 0, part.size() - off));
  if (end == nullptr) return Fail(Errorf("dynlib: string at {} is not terminated", off));
  return std::string(begin, end);
}

// Where the new-format part starts. The combined layout puts an old-format
// part first; caches written by current C libraries hold the new format
// alone, and the dynamic linker reads both.
Result<std::size_t> newPartStart(std::span<const std::byte> file) {
  if (hasPrefix(file, kNewMagic)) return 0;
  if (!hasPrefix(file, kOldMagic)) return Fail(Error("dynlib: ld.so.cache has invalid old_magic"));
  if (file.size() < kOldHeaderSize) return Fail(Error("dynlib: ld.so.cache truncated (nlibs)"));
  // Computed in 64 bits, because a count of 0xffffffff times 12 would wrap in 32 bits and slip
  // past the size check.
  std::uint64_t end = kOldHeaderSize + std::uint64_t{u32(file, 12)} * kOldEntrySize;
  if (end > file.size()) return Fail(Error("dynlib: ld.so.cache truncated (libs[])"));
  // The new part begins on a multiple of 8: one old entry ends at 16 + 12 = 28 and is padded to
  // 32, while two end at 40 and need nothing.
  std::uint64_t padded = (end + 7) & ~std::uint64_t{7};
  if (padded > file.size()) return Fail(Error("dynlib: ld.so.cache truncated (pad)"));
  return static_cast<std::size_t>(padded);
}

// True when `entry` moves ahead of `before` in a list of one name's entries.
bool preferred(const cacheEntry& entry, const cacheEntry& before) {
  return entry.hwcap > before.hwcap || entry.osVersion > before.osVersion;
}

Result<std::string> resolveLinks(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed after it is copied.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return Fail(ErrnoError("realpath " + path));
  std::string out(r);
  std::free(r);
  return out;
}

Result<std::vector<std::string>> readNeededFile(const std::string& path) {
  auto src = FileSource::Open(path);
  if (!src) return Fail(src.error());
  auto needed = ReadNeeded(*src);
  if (!needed) return Fail(Wrapf(needed.error(), "{}: {}", path, needed.error()));
  return needed;
}

}  // namespace

Result<std::vector<cacheEntry>> ParseCacheFile(std::span<const std::byte> file) {
  std::size_t start = TRY(newPartStart(file));
  auto part = file.subspan(start);
  // Needed for the combined layout, where only the position of this part is known so far. The part
  // may even be empty, which hasPrefix turns into a refusal.
  if (!hasPrefix(part, kNewMagic)) return Fail(Error("dynlib: ld.so.cache has invalid new_magic"));
  if (part.size() < kNewHeaderSize) return Fail(Error("dynlib: ld.so.cache truncated (new header)"));
  std::uint32_t nlibs = u32(part, 20);
  std::uint32_t lenStrings = u32(part, 24);
  std::uint64_t stringsStart = kNewHeaderSize + std::uint64_t{nlibs} * kNewEntrySize;
  // Once this holds, every fixed-size read in the entry loop is in bounds, and nlibs is limited by
  // the file size before it is used to reserve memory.
  if (stringsStart > part.size()) return Fail(Error("dynlib: ld.so.cache truncated (entries)"));
  // The string table fills the rest of the part, except that an extension
  // section may follow it, aligned to four bytes.
  std::uint64_t stringsEnd = part.size();
  // Alignment can leave up to three bytes between strings and extension: strings ending at 181 put
  // the extension at 184. Without an extension the length must match exactly.
  std::uint64_t slack = 0;
  if (std::uint32_t ext = u32(part, kExtensionOffsetField); ext != 0) {
    // The lower bound also keeps the unsigned subtraction of stringsStart below from wrapping.
    if (ext < stringsStart || ext > part.size()) return Fail(Error("dynlib: ld.so.cache extension offset out of bounds"));
    stringsEnd = ext;
    slack = 3;
  }
  std::uint64_t available = stringsEnd - stringsStart;
  // The first test must come first, as it keeps available - lenStrings from wrapping.
  if (lenStrings > available || available - lenStrings > slack) return Fail(Error("dynlib: lenStrings appears invalid"));

  std::vector<cacheEntry> out;
  out.reserve(nlibs);
  for (std::uint32_t i = 0; i < nlibs; ++i) {
    std::size_t at = kNewHeaderSize + std::size_t{i} * kNewEntrySize;
    cacheEntry e;
    e.flags = u32(part, at);
    auto key = cacheString(part, u32(part, at + 4));
    if (!key) return Fail(Wrapf(key.error(), "dynlib: failed to query key: {}", key.error()));
    auto value = cacheString(part, u32(part, at + 8));
    if (!value) return Fail(Wrapf(value.error(), "dynlib: failed to query value: {}", value.error()));
    e.key = std::move(*key);
    e.value = std::move(*value);
    e.osVersion = u32(part, at + 12);
    e.hwcap = u64(part, at + 16);
    out.push_back(std::move(e));
  }
  return out;
}

std::uint32_t OsVersionFromRelease(std::string_view release) {
  // Only the leading run of digits and dots counts, up to 65 characters, so "4.9.0-3-amd64" is cut
  // to "4.9.0".
  std::size_t n = 0;
  while (n < release.size() && n < 65 && (release[n] == '.' || (release[n] >= '0' && release[n] <= '9'))) ++n;
  std::string_view run = release.substr(0, n);
  std::uint32_t version = 0;
  int parts = 0;
  while (parts < 3) {
    auto dot = run.find('.');
    std::string_view part = run.substr(0, dot);
    std::uint8_t v = 0;
    // Wrapping at each digit gives the same result as reducing the whole number modulo 256: 300
    // goes 3, 30, 44.
    for (char c : part) v = static_cast<std::uint8_t>(v * 10 + (c - '0'));
    version = (version << 8) | v;
    ++parts;
    if (dot == std::string_view::npos) break;
    run.remove_prefix(dot + 1);
  }
  if (n == 0) return 0;
  // Moves a short version up to its place: "4.9" has collected 0x0409 after two parts and becomes
  // 0x040900.
  return version << (8 * (3 - parts));
}

std::uint32_t RunningOsVersion() {
  struct utsname u;
  if (::uname(&u) != 0) {
    // uname cannot fail with a valid buffer; a kernel where it does is unusable.
    std::perror("uname");
    std::abort();
  }
  return OsVersionFromRelease(u.release);
}

Cache Cache::FromEntries(std::vector<cacheEntry> entries, std::uint32_t osVersion) {
  Cache c;
  for (auto& e : entries) {
    // This comparison precedes the class check, so files meant for a newer kernel are never
    // opened.
    if (e.osVersion > osVersion) {
      log::Debugf("dynlib: ignoring library: {} (osVersion: {:x})", e.key, e.osVersion);
      continue;
    }
    if (auto s = ValidateLibraryClass(e.value); !s) {
      log::Debugf("dynlib: ignoring library {} ({})", e.key, s.error());
      continue;
    }
    if ((e.flags & kRequiredCacheFlags) != kRequiredCacheFlags) {
      log::Debugf("dynlib: ignoring library: {} (flags: {:x}, hwcap: {:x})", e.key, e.flags, e.hwcap);
      continue;
    }
    auto [it, fresh] = c.entries_.try_emplace(e.key);
    // Recording a key only on its first appearance keeps keys_ free of duplicates and in file
    // order. It has to happen before e is moved away below, since that takes e.key along.
    if (fresh) c.keys_.push_back(e.key);
    it->second.push_back(std::move(e));
  }
  for (const auto& key : c.keys_) {
    auto& list = c.entries_[key];
    if (list.size() < 2) continue;
    // Stable insertion sort: only a strictly greater hwcap or osVersion moves
    // an entry ahead, so the cache's own order decides everything else.
    for (std::size_t i = 1; i < list.size(); ++i) {
      // preferred holds in both directions when one entry has the higher hwcap and the other the
      // higher osVersion; the later one then moves ahead. It is therefore no valid comparator for
      // std::stable_sort, whereas this loop ends regardless, because j only falls.
      for (std::size_t j = i; j > 0 && preferred(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
    }
    if (log::DebugEnabled()) {
      std::vector<std::string_view> values;
      for (const auto& e : list) values.push_back(e.value);
      log::Debugf("dynlib: debug: Multiple entry: {}: [{}]", key, fmt::join(values, " "));
    }
  }
  return c;
}

std::string Cache::GetLibraryPath(std::string_view name) const {
  auto list = Entries(name);
  return list.empty() ? std::string() : list.front().value;
}

std::span<const cacheEntry> Cache::Entries(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return {};
  // The span points into this Cache and must not outlive it.
  return it->second;
}

Result<Cache> LoadCacheFile(const std::string& path, std::uint32_t osVersion) {
  std::string bytes = TRY(ReadFile(path));
  // The entries hold their own copies of the strings, so bytes may go once parsing is done.
  auto entries = TRY(ParseCacheFile(std::as_bytes(std::span(bytes))));
  return Cache::FromEntries(std::move(entries), osVersion);
}

Result<Cache> LoadCache() {
  std::uint32_t v = RunningOsVersion();
  log::Printf("dynlib: osVersion: {:08x}", v);
  return LoadCacheFile(kCachePath, v);
}

Result<LibraryMap> Cache::ResolveLibraries(const std::vector<std::string>& binaries,
                                           const std::vector<std::string>& extraLibs,
                                           std::string_view ldLibraryPath, const FilterFunc& filter) const {
  std::vector<std::string> searchDirs;
  // A leading or doubled colon yields an empty directory name, but a trailing one adds nothing, as
  // the loop ends when rest is empty.
  for (std::string_view rest = ldLibraryPath; !rest.empty();) {
    auto colon = rest.find(':');
    searchDirs.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }

  // found maps names to cache paths and feeds the result; examined holds paths already read;
  // handled holds names already settled, wherever they were found.
  std::unordered_map<std::string, std::string> found;
  std::unordered_set<std::string> examined;
  std::unordered_set<std::string> handled;
  std::vector<std::string> work = binaries;
  bool first = true;
  // Works in waves: the files of one wave supply the names whose files form the next. Each name is
  // settled once, so dependency cycles come to an end.
  while (!work.empty()) {
    std::vector<std::string> next;
    std::unordered_set<std::string> queued;  // a file wanted under several names is read once
    for (const auto& file : work) {
      if (filter) TRY(filter(file));
      auto needed = TRY(readNeededFile(file));
      log::Debugf("dynlib: {} imports: [{}]", file, fmt::join(needed, " "));
      examined.insert(file);
      // extraLibs ride on the first binary's imports, so with no binaries they are not looked up
      // at all.
      if (first) {
        first = false;
        if (!extraLibs.empty()) {
          log::Debugf("dynlib: Appending extra libs: [{}]", fmt::join(extraLibs, " "));
          needed.insert(needed.end(), extraLibs.begin(), extraLibs.end());
        }
      }
      for (const auto& name : needed) {
        if (handled.contains(name)) continue;
        std::string path;
        bool inSearchPath = false;
        for (const auto& dir : searchDirs) {
          std::string candidate = JoinPath(dir, name);
          if (FileExists(candidate)) {
            path = std::move(candidate);
            inSearchPath = true;
            break;
          }
        }
        if (!inSearchPath) {
          path = GetLibraryPath(name);
          if (path.empty()) return Fail(Errorf("dynlib: Failed to find library: {}", name));
          // Only cache hits enter found. A file from a search directory is still queued below, so
          // that its own imports are followed.
          found.emplace(name, path);
        }
        handled.insert(name);
        // Both sets compare paths before links are resolved, so a file reached through two links
        // is read once for each.
        if (!examined.contains(path) && queued.insert(path).second) next.push_back(std::move(path));
      }
    }
    work = std::move(next);
  }

  LibraryMap out;
  for (const auto& [name, path] : found) {
    std::string real = TRY(resolveLinks(path));
    // Resolving links here is what brings the names of one file together under a single key.
    out[real].push_back(name);
  }
  return out;
}

Result<LdSo> FindLdSoIn(const Cache& cache, std::span<const std::string> dirs) {
  for (const auto& dir : dirs) {
    std::string path = JoinPath(dir, kLdSoName);
    struct stat st;
    // stat follows links, so a dangling link counts as absent and the next directory is tried.
    if (::stat(path.c_str(), &st) != 0) continue;
    // The directory only decides where the linker is expected; the file itself comes from the
    // cache. A cache without this name thus ends in ErrLdSoNotFound whichever directories match.
    std::string lib = cache.GetLibraryPath(kLdSoName);
    if (lib.empty()) continue;
    return LdSo{TRY(resolveLinks(lib)), path};
  }
  return Fail(ErrLdSoNotFound);
}

Result<LdSo> FindLdSo(const Cache& cache) {
  static const std::string dirs[] = {"/lib64", "/lib"};
  return FindLdSoIn(cache, dirs);
}

Status ValidateLibraryClass(const std::string& path) {
  auto src = TRY(FileSource::Open(path));
  auto h = ReadElfHeader(src);
  if (!h) return Fail(Wrapf(h.error(), "{}: {}", path, h.error()));
  // A 32-bit library has a readable header, so it gets this far and is refused by class alone.
  if (h->elfClass != ELFCLASS64) return Fail(Errorf("unsupported class: {}: {}", path, ElfClassName(h->elfClass)));
  return {};
}

}  // namespace cloistra::dynlib
