/*
 * Stages a bundle's updater and an update archive in one directory, then judges the outcome by a
 * status text read from there. The same updateDir serves both steps, and update.status must exist
 * in it before finishUpdate runs. A failed step leaves what is already staged.
 */
#include "vesk/containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "vesk/net.h"

namespace cloistra::vesk {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Status stageUpdate(const std::string& updateDir, const std::string& installDir, std::string_view mar) {
  TRY(MkdirAll(updateDir, 0700));
  const std::string src = JoinPath(JoinPath(installDir, "Browser"), "updater");
  const std::string dst = JoinPath(updateDir, "updater");
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return Fail(ErrnoError("lstat " + src));
  // Read in full before the target is opened, so a failed read does not truncate an earlier copy.
  std::string bin = TRY(ReadFile(src));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return Fail(ErrnoError("open " + dst));
  std::string_view rest = bin;
  while (!rest.empty()) {
    // One write may take only part of the data; rest holds what is still to go.
    ssize_t n = ::write(out.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write " + dst));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::fsync(out.get());
  TRY(WriteFileAtomic(JoinPath(updateDir, "update.mar"), mar, 0600));
  return {};
}

Status finishUpdate(const std::string& updateDir) {
  std::string status = TRY(ReadFile(JoinPath(updateDir, "update.status")));
  // A view into status, so status must outlive it; "succeeded\n" passes as "succeeded".
  std::string_view verdict = trimSpace(status);
  if (verdict != "succeeded") return Fail(Errorf("failed to apply update: {}", verdict));
  std::error_code ec;
  std::filesystem::remove_all(updateDir, ec);  // a leftover is harmless
  return {};
}

}  // namespace cloistra::vesk
