#include "installer/extract.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include "core/fsutil.h"
#include "core/ondemand.h"

namespace cloistra::installer {

const Error& ErrExtractionCanceled = *new Error("tar extraction canceled");

namespace {

std::string lzmaText(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "xz: out of memory";
    case LZMA_MEMLIMIT_ERROR: return "xz: memory limit reached";
    case LZMA_FORMAT_ERROR: return "xz: invalid header magic bytes";
    case LZMA_OPTIONS_ERROR: return "xz: unsupported options";
    case LZMA_DATA_ERROR: return "xz: corrupted data";
    case LZMA_BUF_ERROR: return "xz: unexpected end of input";
    case LZMA_PROG_ERROR: return "xz: internal error";
    default: return fmt::format("xz: error {}", static_cast<int>(r));
  }
}

// Bounds on entry names: far beyond any real bundle, small enough that a
// hostile name cannot make directory creation or an error message costly.
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxDepth = 128;

// Internal marker for data beyond the length an entry's header gave; the
// caller names the entry and the bound.
const Error& ErrUnpackedTooLarge = *new Error("unpacked size too large");

// An entry name as an error message shows it: the start of a long one.
std::string clip(std::string_view name) {
  constexpr std::size_t kShown = 96;
  if (name.size() <= kShown) return std::string(name);
  return fmt::format("{}... ({} bytes)", name.substr(0, kShown), name.size());
}

// libarchive is opened for each extraction and closed after it instead of
// being linked: only an installation or an update unpacks a bundle, and the
// library with what it brings (libxml2, ICU) would otherwise stay mapped
// and partly resident in the launcher for the whole run of the browser.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive 3 keeps the library name libarchive.so.13");
struct ArchiveApi {
  decltype(&::archive_entry_atime) archive_entry_atime;
  decltype(&::archive_entry_atime_is_set) archive_entry_atime_is_set;
  decltype(&::archive_entry_atime_nsec) archive_entry_atime_nsec;
  decltype(&::archive_entry_filetype) archive_entry_filetype;
  decltype(&::archive_entry_mtime) archive_entry_mtime;
  decltype(&::archive_entry_mtime_nsec) archive_entry_mtime_nsec;
  decltype(&::archive_entry_pathname) archive_entry_pathname;
  decltype(&::archive_entry_perm) archive_entry_perm;
  decltype(&::archive_entry_size) archive_entry_size;
  decltype(&::archive_entry_size_is_set) archive_entry_size_is_set;
  decltype(&::archive_error_string) archive_error_string;
  decltype(&::archive_read_data_block) archive_read_data_block;
  decltype(&::archive_read_free) archive_read_free;
  decltype(&::archive_read_new) archive_read_new;
  decltype(&::archive_read_next_header) archive_read_next_header;
  decltype(&::archive_read_open) archive_read_open;
  decltype(&::archive_read_support_format_gnutar) archive_read_support_format_gnutar;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar;
  decltype(&::archive_set_error) archive_set_error;
};

// Valid while a lease on archiveLibrary() is held.
ArchiveApi archiveFns;
const ArchiveApi* const api = &archiveFns;

OnDemandLibrary& archiveLibrary() {
  static OnDemandLibrary& lib = *new OnDemandLibrary("libarchive.so.13", [](OnDemandLibrary::Symbols& s) {
    ArchiveApi& a = archiveFns;
    s.Bind(a.archive_entry_atime, "archive_entry_atime");
    s.Bind(a.archive_entry_atime_is_set, "archive_entry_atime_is_set");
    s.Bind(a.archive_entry_atime_nsec, "archive_entry_atime_nsec");
    s.Bind(a.archive_entry_filetype, "archive_entry_filetype");
    s.Bind(a.archive_entry_mtime, "archive_entry_mtime");
    s.Bind(a.archive_entry_mtime_nsec, "archive_entry_mtime_nsec");
    s.Bind(a.archive_entry_pathname, "archive_entry_pathname");
    s.Bind(a.archive_entry_perm, "archive_entry_perm");
    s.Bind(a.archive_entry_size, "archive_entry_size");
    s.Bind(a.archive_entry_size_is_set, "archive_entry_size_is_set");
    s.Bind(a.archive_error_string, "archive_error_string");
    s.Bind(a.archive_read_data_block, "archive_read_data_block");
    s.Bind(a.archive_read_free, "archive_read_free");
    s.Bind(a.archive_read_new, "archive_read_new");
    s.Bind(a.archive_read_next_header, "archive_read_next_header");
    s.Bind(a.archive_read_open, "archive_read_open");
    s.Bind(a.archive_read_support_format_gnutar, "archive_read_support_format_gnutar");
    s.Bind(a.archive_read_support_format_tar, "archive_read_support_format_tar");
    s.Bind(a.archive_set_error, "archive_set_error");
    return Status();
  });
  return lib;
}

// Feeds libarchive the decompressed stream. Blocks of a multi-block archive
// are decoded by liblzma's worker threads while this thread writes files.
class XZSource {
 public:
  // The output buffer grows with the archive up to a chunk and is left
  // uninitialised, so a small archive costs what it holds, not a whole chunk.
  explicit XZSource(std::span<const std::byte> in)
      : chunk_(std::clamp<std::size_t>(in.size(), kMinChunk, kChunk)),
        buf_(std::make_unique_for_overwrite<uint8_t[]>(chunk_)) {
    strm_.next_in = reinterpret_cast<const uint8_t*>(in.data());
    strm_.avail_in = in.size();
  }
  ~XZSource() { lzma_end(&strm_); }

  Status Open() {
    lzma_mt mt{};
    // Concatenated streams and stream padding are valid XZ files.
    mt.flags = LZMA_CONCATENATED;
    mt.threads = std::clamp(lzma_cputhreads(), 1u, 8u);
    mt.timeout = 0;
    // Threads only as long as memory allows; a single-block stream simply
    // decodes on one thread.
    // Each thread holds a whole block, in and out. Beside the archive (in
    // memory anyway) the threads get two and a half times its size, which
    // keeps unpacking within about the size of the bundle it makes.
    const std::uint64_t ceiling = std::max<std::uint64_t>(lzma_physmem() / 4, 64 << 20);
    mt.memlimit_threading = std::clamp<std::uint64_t>(5 * std::uint64_t{strm_.avail_in} / 2, 64 << 20, ceiling);
    mt.memlimit_stop = UINT64_MAX;
    lzma_ret r = lzma_stream_decoder_mt(&strm_, &mt);
    if (r != LZMA_OK) return Fail(Error(lzmaText(r)));
    return {};
  }

  const std::optional<Error>& Failure() const { return failure_; }

  // Decodes what the tar reader left after its end marker, so that damage
  // in the last block or the stream index, and trailing garbage, still fail.
  Status Finish() {
    while (!done_) {
      strm_.next_out = buf_.get();
      strm_.avail_out = chunk_;
      lzma_ret r = lzma_code(&strm_, LZMA_FINISH);
      if (r == LZMA_STREAM_END) {
        done_ = true;
      } else if (r != LZMA_OK) {
        return Fail(Error(lzmaText(r)));
      }
    }
    return {};
  }

  static la_ssize_t Read(struct archive* a, void* self, const void** out) {
    return static_cast<XZSource*>(self)->read(a, out);
  }

 private:
  static constexpr std::size_t kMinChunk = 64 << 10;
  static constexpr std::size_t kChunk = 1 << 20;

  la_ssize_t read(struct archive* a, const void** out) {
    if (done_) return 0;
    strm_.next_out = buf_.get();
    strm_.avail_out = chunk_;
    while (strm_.avail_out > 0) {
      lzma_ret r = lzma_code(&strm_, LZMA_FINISH);
      if (r == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (r != LZMA_OK) {
        failure_ = Error(lzmaText(r));
        api->archive_set_error(a, EIO, "%s", failure_->What().c_str());
        return -1;
      }
    }
    *out = buf_.get();
    return static_cast<la_ssize_t>(chunk_ - strm_.avail_out);
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::size_t chunk_;
  std::unique_ptr<uint8_t[]> buf_;
  bool done_ = false;
  std::optional<Error> failure_;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { api->archive_read_free(a); }
};

Error archiveError(struct archive* a, const XZSource& src) {
  if (src.Failure()) return *src.Failure();
  const char* s = api->archive_error_string(a);
  return Error(fmt::format("tar: {}", s != nullptr ? s : "read error"));
}

// Closes the file however writeFile leaves.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Writes one entry's data, never past `fullSize`, the length its header
// gave. `cancel` is polled between blocks, so a large entry cannot hold a
// cancel up until it ends.
Status writeFile(struct archive* a, const XZSource& src, const std::string& target, mode_t perm,
                 la_int64_t fullSize, const struct timespec times[2], const Selectable& cancel) {
  {
    // O_NOFOLLOW: nothing in a freshly emptied tree may redirect a write.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return Fail(ErrnoError(fmt::format("open {}", target)));
    FileCloser closer{fd};
    auto writeError = [&] { return Fail(ErrnoError(fmt::format("write {}", target))); };
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
      if (cancel.RecvReady()) return Fail(ErrExtractionCanceled);
      int r = api->archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Fail(archiveError(a, src));
      if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(fullSize)) {
        return Fail(ErrUnpackedTooLarge);
      }
      // Sparse entries report holes as jumps in the offset.
      if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) return writeError();
      for (const char* p = static_cast<const char*>(block); size > 0;) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return writeError();
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
      written = offset;
    }
    // A sparse file ending in a hole still needs its full length.
    if (written < fullSize && ::ftruncate(fd, fullSize) != 0) return writeError();
  }
  // Failures to set the times are not worth failing an install for.
  ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

}  // namespace

std::string BundleEntryPath(std::string_view name) {
  std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return "";
  std::vector<std::string_view> parts;
  std::string_view rest = name.substr(slash + 1);
  while (!rest.empty()) {
    std::size_t n = rest.find('/');
    std::string_view part = rest.substr(0, n);
    rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

namespace {

Status unpack(const std::string& destination, std::span<const std::byte> archive, const Selectable& cancel,
              std::uint64_t maxUnpackedBytes) {
  auto lease = archiveLibrary().Acquire();
  if (!lease) return Fail(Wrapf(lease.error(), "tar: {}", lease.error()));
  XZSource src(archive);
  TRY(src.Open());
  std::unique_ptr<struct archive, ArchiveDeleter> a(api->archive_read_new());
  if (!a) return Fail(Error("tar: out of memory"));
  api->archive_read_support_format_tar(a.get());
  api->archive_read_support_format_gnutar(a.get());
  if (api->archive_read_open(a.get(), &src, nullptr, &XZSource::Read, nullptr) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), src));
  }

  TRY(MkdirAll(destination, 0700));
  std::uint64_t budget = maxUnpackedBytes;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = api->archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return src.Finish();
    // A warning means the reader fell back on part of the header, such as
    // the short name in place of an extended one it would not take.
    if (r < ARCHIVE_OK) {
      const char* shortName = e != nullptr ? api->archive_entry_pathname(e) : nullptr;
      Error why = archiveError(a.get(), src);
      if (r < ARCHIVE_WARN || shortName == nullptr) return Fail(why);
      return Fail(Errorf("{}: {}", why, clip(shortName)));
    }

    if (cancel.RecvReady()) return Fail(ErrExtractionCanceled);
    std::this_thread::yield();

    const char* rawName = api->archive_entry_pathname(e);
    std::string_view name = rawName != nullptr ? rawName : "";
    if (name.size() > kMaxNameBytes) {
      return Fail(Errorf("path too long: {} bytes, at most {}: {}", name.size(), kMaxNameBytes, clip(name)));
    }
    mode_t type = api->archive_entry_filetype(e);
    std::string rel = BundleEntryPath(name);
    if (std::size_t depth = std::count(rel.begin(), rel.end(), '/') + 1; depth > kMaxDepth) {
      return Fail(Errorf("path too deep: {} levels, at most {}: {}", depth, kMaxDepth, clip(name)));
    }
    if (rel.empty()) {
      if (type == AE_IFDIR) continue;
      return Fail(Errorf("expecting container dir, got file: {}", name));
    }
    if (rel == ".." || rel.starts_with("../")) return Fail(Errorf("path leaves the destination: {}", name));
    std::string target = JoinPath(destination, rel);
    mode_t perm = api->archive_entry_perm(e) & 0777;

    if (type == AE_IFDIR) {
      TRY(MkdirAll(target, perm));
      continue;
    }
    if (type == AE_IFLNK) return Fail(Errorf("symlinks not supported: {}", target));

    struct timespec times[2];
    times[1] = {api->archive_entry_mtime(e), api->archive_entry_mtime_nsec(e)};
    times[0] = api->archive_entry_atime_is_set(e)
                   ? timespec{api->archive_entry_atime(e), api->archive_entry_atime_nsec(e)}
                   : times[1];
    la_int64_t size = api->archive_entry_size_is_set(e) ? api->archive_entry_size(e) : 0;
    auto tooLarge = [&] { return Fail(Errorf("unpacked size exceeds {} bytes: {}", maxUnpackedBytes, clip(name))); };
    // The listing tells the size before anything is written.
    if (size < 0 || static_cast<std::uint64_t>(size) > budget) return tooLarge();
    budget -= static_cast<std::uint64_t>(size);
    Status w = writeFile(a.get(), src, target, perm, size, times, cancel);
    if (!w && w.error().Is(ErrUnpackedTooLarge)) return tooLarge();
    TRY(std::move(w));
  }
}

}  // namespace

Status ExtractBundle(const std::string& destination, std::span<const std::byte> archive, const Selectable& cancel,
                     const std::function<Status(const std::string& tree)>& check, std::uint64_t maxUnpackedBytes) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const std::string staging = StagingPath(destination, "new");
  const std::string old = StagingPath(destination, "old");
  // Left behind by a run that was killed: never a finished tree.
  fs::remove_all(staging, ignored);
  fs::remove_all(old, ignored);
  TRY(MkdirAll(fs::path(staging).parent_path().string(), 0700));

  auto discard = [&](Status s) {
    fs::remove_all(staging, ignored);
    return s;
  };
  // A half-written tree is of no use to anyone and may be most of a disk.
  if (auto s = unpack(staging, archive, cancel, maxUnpackedBytes); !s) return discard(s);
  if (check) {
    if (auto s = check(staging); !s) return discard(s);
  }
  if (auto s = SwapInTree(staging, destination); !s) return discard(s);
  return {};
}

Status ExtractBundle(const std::string& destination, std::span<const std::byte> archive, const Selectable& cancel,
                     std::uint64_t maxUnpackedBytes) {
  return ExtractBundle(destination, archive, cancel, nullptr, maxUnpackedBytes);
}

std::string StagingPath(const std::string& destination, std::string_view what) {
  std::filesystem::path p(destination);
  while (!p.empty() && !p.has_filename()) p = p.parent_path();  // a trailing "/"
  std::string name = "." + p.filename().string() + "." + std::string(what);
  return (p.parent_path() / name).string();
}

Status SwapInTree(const std::string& tree, const std::string& destination) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // One step replaces the old tree by the new one: at no moment is there
  // no tree, or a mixture of both, under the destination's name.
  if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(tree, ignored);  // now the old tree
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    // No tree yet (or the new one vanished, which rename reports).
    if (::rename(tree.c_str(), destination.c_str()) != 0) return Fail(ErrnoError("rename " + tree));
    return {};
  }
  if (err != EINVAL && err != ENOSYS) return Fail(ErrnoError("rename " + tree, err));
  // A file system without exchange: move the old tree aside first; a crash
  // between the two renames leaves no tree, which reads as "not installed".
  const std::string old = StagingPath(destination, "old");
  fs::remove_all(old, ignored);
  if (::rename(destination.c_str(), old.c_str()) != 0) return Fail(ErrnoError("rename " + destination));
  if (::rename(tree.c_str(), destination.c_str()) != 0) {
    Error e = ErrnoError("rename " + tree);
    (void)::rename(old.c_str(), destination.c_str());
    return Fail(e);
  }
  fs::remove_all(old, ignored);
  return {};
}

}  // namespace cloistra::installer
