#include "installer/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include "core/fsutil.h"

namespace cloistra::installer {

const Error ErrExtractionCanceled("tar extraction canceled");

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

// Feeds libarchive the decompressed stream. Blocks of a multi-block archive
// are decoded by liblzma's worker threads while this thread writes files.
class XZSource {
 public:
  // The buffer is left uninitialised: only the pages the decoder writes are
  // ever touched, so a small archive costs what it holds, not a whole chunk.
  explicit XZSource(std::span<const std::byte> in) : buf_(std::make_unique_for_overwrite<uint8_t[]>(kChunk)) {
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
    mt.memlimit_threading = std::max<std::uint64_t>(lzma_physmem() / 4, 64 << 20);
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
      strm_.avail_out = kChunk;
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
  static constexpr std::size_t kChunk = 1 << 20;

  la_ssize_t read(struct archive* a, const void** out) {
    if (done_) return 0;
    strm_.next_out = buf_.get();
    strm_.avail_out = kChunk;
    while (strm_.avail_out > 0) {
      lzma_ret r = lzma_code(&strm_, LZMA_FINISH);
      if (r == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (r != LZMA_OK) {
        failure_ = Error(lzmaText(r));
        archive_set_error(a, EIO, "%s", failure_->What().c_str());
        return -1;
      }
    }
    *out = buf_.get();
    return static_cast<la_ssize_t>(kChunk - strm_.avail_out);
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> buf_;
  bool done_ = false;
  std::optional<Error> failure_;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error archiveError(struct archive* a, const XZSource& src) {
  if (src.Failure()) return *src.Failure();
  const char* s = archive_error_string(a);
  return Error(fmt::format("tar: {}", s != nullptr ? s : "read error"));
}

// Closes the file however writeFile leaves.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

Status writeFile(struct archive* a, const XZSource& src, const std::string& target, mode_t perm,
                 la_int64_t fullSize, const struct timespec times[2]) {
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
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Fail(archiveError(a, src));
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

Status ExtractBundle(const std::string& destination, std::span<const std::byte> archive, const Selectable& cancel) {
  std::error_code ignored;
  std::filesystem::remove_all(destination, ignored);

  XZSource src(archive);
  TRY(src.Open());
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Fail(Error("tar: out of memory"));
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open(a.get(), &src, nullptr, &XZSource::Read, nullptr) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), src));
  }

  TRY(MkdirAll(destination, 0700));
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return src.Finish();
    if (r < ARCHIVE_WARN) return Fail(archiveError(a.get(), src));

    if (cancel.RecvReady()) return Fail(ErrExtractionCanceled);
    std::this_thread::yield();

    const char* rawName = archive_entry_pathname(e);
    std::string_view name = rawName != nullptr ? rawName : "";
    mode_t type = archive_entry_filetype(e);
    std::string rel = BundleEntryPath(name);
    if (rel.empty()) {
      if (type == AE_IFDIR) continue;
      return Fail(Errorf("expecting container dir, got file: {}", name));
    }
    if (rel == ".." || rel.starts_with("../")) return Fail(Errorf("path leaves the destination: {}", name));
    std::string target = JoinPath(destination, rel);
    mode_t perm = archive_entry_perm(e) & 0777;

    if (type == AE_IFDIR) {
      TRY(MkdirAll(target, perm));
      continue;
    }
    if (type == AE_IFLNK) return Fail(Errorf("symlinks not supported: {}", target));

    struct timespec times[2];
    times[1] = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    times[0] = archive_entry_atime_is_set(e) ? timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)} : times[1];
    la_int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    TRY(writeFile(a.get(), src, target, perm, size, times));
  }
}

}  // namespace cloistra::installer
