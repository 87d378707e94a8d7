#include "containers/containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/text.h"
#include "doctor/doctor.h"
#include "dynlib/dynlib.h"
#include "sandbox/seccomp.h"

namespace cloistra::containers {
namespace {

constexpr const char* kVeskHome = "/home/amnesia/vesk";
// The updater's verdict is a word and perhaps an error code.
constexpr std::size_t kMaxStatusBytes = 64 << 10;
// Far above any updater; only a bound on what is read into memory.
constexpr std::size_t kMaxUpdaterBytes = std::size_t{256} << 20;

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out = out.empty() ? std::string(p) : JoinPath(out, p);
  return out;
}

}  // namespace

Status checkBundlePath(const std::string& root, const std::string& path) {
  std::string_view base = root;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (!path.starts_with(base) || path.size() <= base.size() || path[base.size()] != '/') {
    return Fail(Errorf("sandbox: {} is not in {}", path, root));
  }
  for (std::size_t end = base.size(); end < path.size();) {
    std::size_t start = path.find_first_not_of('/', end);
    if (start == std::string::npos) break;
    end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(0, end);
    struct stat st{};
    if (::lstat(part.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Fail(ErrnoError("sandbox: lstat " + part));
    }
    if (S_ISLNK(st.st_mode)) return Fail(Errorf("sandbox: bundle entry is a symbolic link: {}", part));
  }
  return {};
}

Status removeUnlessRegular(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0) {
    return Fail(ErrnoError("unlink " + path));
  }
  return {};
}

Result<sandbox::rivara> veskRivara(config::Config& cfg, std::string_view veskrc) {
  sandbox::rivara r = TRY(sandbox::newRivara());
  auto logger = std::make_shared<sandbox::consoleLogger>("vesk");
  r.stdoutSink = logger;
  r.stderrSink = logger;
  // The filter is chosen when it is written, from the setting at that moment.
  r.seccompFn = [&cfg](int fd) { return sandbox::installVeskSeccompProfile(fd, cfg.Vesk.UseBridges); };
  r.unshare.net = false;  // the daemon uses the host's network
  // ... and with it every abstract unix socket of the host (an X server's
  // among them), unless a Landlock scope keeps them out.
  r.landlockScope = true;
  r.mountProc = false;
  TRY(MkdirAll(cfg.VeskDataDir, 0700));

  const std::string veskDir = join({cfg.BundleInstallDir, "Browser", "VeskBrowser", "Vesk"});
  const std::string dataDir = join({cfg.BundleInstallDir, "Browser", "VeskBrowser", "Data", "Vesk"});
  TRY(checkBundlePath(cfg.BundleInstallDir, veskDir));
  for (const char* name : {"geoip", "geoip6"}) TRY(checkBundlePath(cfg.BundleInstallDir, JoinPath(dataDir, name)));
  const std::string home = kVeskHome;
  r.dir(home);
  r.roBind(veskDir, home + "/bin");
  for (const char* name : {"geoip", "geoip6"}) r.roBind(JoinPath(dataDir, name), home + "/etc/" + name);
  r.bind(cfg.VeskDataDir, home + "/data");
  r.file(home + "/etc/veskrc", std::string(veskrc));
  TRY(r.err());

  auto cache = TRY(dynlib::LoadCache());
  TRY(r.appendLibraries(cache, {JoinPath(veskDir, "vesk")}, {}, veskDir, nullptr));
  r.setenv("LD_LIBRARY_PATH", home + "/bin:/usr/lib");
  r.cmd = home + "/bin/vesk";
  r.cmdArgs = {"-f", home + "/etc/veskrc"};
  TRY(r.err());
  return r;
}

Result<std::shared_ptr<process::Process>> Start(sandbox::rivara& r) {
  auto p = r.run();
  if (p) return p;
  std::string hints = doctor::ContainerHintsForHost();
  if (hints.empty()) return p;
  return Fail(Error(p.error().What() + hints, p.error()));
}

Result<std::shared_ptr<process::Process>> RunVesk(config::Config& cfg, const config::Manifest*,
                                                  std::string_view veskrc) {
  sandbox::rivara r = TRY(veskRivara(cfg, veskrc));
  return Start(r);
}

Result<sandbox::rivara> updateRivara(config::Config& cfg, std::string_view mar) {
  sandbox::rivara r = TRY(sandbox::newRivara());
  auto logger = std::make_shared<sandbox::consoleLogger>("update");
  r.stdoutSink = logger;
  r.stderrSink = logger;
  r.seccompFn = [](int fd) { return sandbox::installVeskBrowserSeccompProfile(fd); };

  const std::string browserDir = join({r.homeDir, "cloistra", "vesk-browser", "Browser"});
  const std::string updateDir = JoinPath(cfg.UserDataDir, "update");
  TRY(stageUpdate(updateDir, cfg.BundleInstallDir, mar));
  r.bind(cfg.BundleInstallDir, "/home/amnesia/cloistra/vesk-browser");
  r.bind(updateDir, "/home/amnesia/cloistra/update");
  r.chdir = browserDir;
  TRY(r.err());

  const std::string hostBrowser = JoinPath(cfg.BundleInstallDir, "Browser");
  auto cache = TRY(dynlib::LoadCache());
  TRY(r.appendLibraries(cache, {JoinPath(hostBrowser, "updater")}, {}, hostBrowser, nullptr));
  r.setenv("LD_LIBRARY_PATH", browserDir + ":/usr/lib");
  r.cmd = "/home/amnesia/cloistra/update/updater";
  r.cmdArgs = {"/home/amnesia/cloistra/update", browserDir, browserDir};
  TRY(r.err());
  return r;
}

Status RunUpdate(config::Config& cfg, std::string_view mar) {
  sandbox::rivara r = TRY(updateRivara(cfg, mar));
  auto p = TRY(Start(r));
  TRY(p->Wait());
  return finishUpdate(JoinPath(cfg.UserDataDir, "update"));
}

Status stageUpdate(const std::string& updateDir, const std::string& installDir, std::string_view mar) {
  TRY(MkdirAll(updateDir, 0700));
  const std::string src = JoinPath(JoinPath(installDir, "Browser"), "updater");
  const std::string dst = JoinPath(updateDir, "updater");
  // The updater's container wrote the bundle, and the staging directory of
  // a failed run too: the copy reads only the bundle's own file, and what
  // stands at our two names is ours only when it is a regular file (a link
  // would carry the writes below into any file of the user's).
  TRY(checkBundlePath(installDir, src));
  for (const std::string& p : {dst, JoinPath(updateDir, "update.mar")}) TRY(removeUnlessRegular(p));
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return Fail(ErrnoError("lstat " + src));
  // Read to a bound: the container may have grown the file to any size, and
  // ReadFile would reserve all of it at once.
  std::string bin = TRY(ReadRegularFile(src, kMaxUpdaterBytes));
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!out) return Fail(ErrnoError("open " + dst));
  std::string_view rest = bin;
  while (!rest.empty()) {
    ssize_t n = ::write(out.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write " + dst));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::fsync(out.get());
  TRY(WriteFileAtomic(JoinPath(updateDir, "update.mar"), mar, 0600));
  // Only this run's updater may decide: a verdict left by an earlier run
  // (the launcher stopped before it cleaned up) would otherwise stand in
  // for an updater that ends without writing one.
  const std::string status = JoinPath(updateDir, "update.status");
  if (::unlink(status.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("unlink " + status));
  return {};
}

Status finishUpdate(const std::string& updateDir) {
  // The updater's container has ended, so nothing changes the file under
  // us; a link there would make a file of the user's the verdict, and a
  // device or an endless file would hang the launcher or fill its memory.
  const std::string path = JoinPath(updateDir, "update.status");
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Fail(Errorf("{}: not a regular file", path));
  }
  std::string status = TRY(ReadRegularFile(path, kMaxStatusBytes));
  std::string_view verdict = TrimSpace(status);
  if (verdict != "succeeded") return Fail(Errorf("failed to apply update: {}", verdict));
  std::error_code ec;
  std::filesystem::remove_all(updateDir, ec);  // a leftover is harmless
  return {};
}

}  // namespace cloistra::containers
