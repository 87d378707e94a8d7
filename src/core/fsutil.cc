/*
 * Examines paths, creates directories, reads whole files and replaces files through a temporary
 * and a rename. WriteFileAtomic resolves a link, fills a mkostemp file beside the target through
 * writeAllFd, syncs and closes it, and only then renames it into place. RemoveStaleTemporaries
 * repeats the link step and the naming, so the two must change together. Functions that return a
 * Status or Result build their errno error before a clean-up call can overwrite errno.
 */
#include "core/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace cloistra {

bool DirExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail(Error("mkdir: empty path"));
  // Walks up to the deepest part that exists, then creates downwards: one
  // pass over the path and no recursion, however deep it is.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b/c" with only "/a" present this holds 6 then 4; the loop below runs it backwards,
  // making "/a/b" before "/a/b/c".
  std::vector<std::size_t> missing;  // ends of the parts to create, deepest first
  for (;;) {
    std::string part = path.substr(0, end);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir " + path, ENOTDIR));
      break;
    }
    // Only ENOENT means a part is still to be made; ENOTDIR, from a file in the middle of the
    // path, ends the walk here.
    if (errno != ENOENT) return Fail(ErrnoError("mkdir " + path));
    missing.push_back(end);
    std::size_t slash = path.find_last_of('/', end - 1);
    // No slash left, or just the leading one: the remaining parent is the working directory or the
    // root, which needs no creating.
    if (slash == std::string::npos || slash == 0) break;
    end = slash;
    while (end > 1 && path[end - 1] == '/') --end;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string part = path.substr(0, *it);
    // Another process may make the same part after the stat above, so EEXIST does not stop the
    // loop.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + part));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  std::string out;
  // Room for a regular file at once: growing by doubling would copy and
  // fault in a large file several times over.
  if (struct stat st; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError("read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Type and size are asked of the open descriptor, not the path, so a file swapped in after the
  // open cannot change the answer.
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a regular file", path));
  auto tooLarge = [&] { return Fail(Errorf("{}: larger than {} bytes", path, maxBytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge();
  // The size may change under us: read to the bound, not to st_size.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path));
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds the bound: with maxBytes 10, a file that grew
    // from 8 to 12 bytes is refused, and one of exactly 10 passes.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void RemoveStaleTemporaries(const std::string& path) {
  std::string target = path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  auto slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  // The name WriteFileAtomic gives its temporary: mkostemp's six characters.
  std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // For "cfg.json" the prefix has 13 characters, so only names of 19 go on.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    std::string_view tail = name.substr(prefix.size());
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

static Status writeAllFd(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + what));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string target = path;
  struct stat st;
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
    }
    if (::stat(target.c_str(), &st) == 0) {
      exists = true;
      mode = st.st_mode & 07777;
    }
  }
  // In the target's own directory, since rename cannot cross file systems; mkostemp overwrites the
  // X's, so tmp then holds the real name.
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // mkostemp creates the file as 0600, and fchmod, unlike open, ignores the umask.
  if (::fchmod(fd, mode) != 0) return cleanup(ErrnoError("chmod " + path));
  if (exists) {
    // Keep the owner the user gave the file where we may.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (auto s = writeAllFd(fd, data, path); !s) return cleanup(s.error());
  // Before the rename, or a crash could leave the new name on data that never reached the disk.
  if (::fsync(fd) != 0) return cleanup(ErrnoError("sync " + path));
  // The descriptor is not used again even when close fails, so cleanup, which would close it a
  // second time, is not called from here on.
  if (::close(fd) != 0) {
    Error e = ErrnoError("close " + path);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = ErrnoError("rename " + path);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // "a//" and "//b" give "a/b"; "/" and "b" give "/b", because the first part shrinks to nothing
  // before the slash is added.
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace cloistra
