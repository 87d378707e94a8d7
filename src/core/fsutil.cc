#include "core/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + path));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  std::string out;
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
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(ErrnoError("chmod " + path));
  if (exists) {
    // Keep the owner the user gave the file where we may.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (auto s = writeAllFd(fd, data, path); !s) return cleanup(s.error());
  if (::fsync(fd) != 0) return cleanup(ErrnoError("sync " + path));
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
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace cloistra
