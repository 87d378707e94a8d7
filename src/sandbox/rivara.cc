#include "sandbox/rivara.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/chan.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/text.h"
#include "data/asset.h"
#include "sandbox/fdio.h"
#include "sandbox/spawn.h"

namespace cloistra::sandbox {
namespace {

constexpr int kStartTicks = 10;
constexpr auto kTick = std::chrono::seconds(1);
// bwrap's info record is a small JSON object; anything longer is not one.
constexpr size_t kMaxInfo = 64 * 1024;
// A fixed identity: the hex form of the bytes 0 to 15. The line end is part
// of the format: GLib refuses an identity without it ("Invalid machine ID")
// and its D-Bus clients in the container then have none.
constexpr const char* kMachineIdPath = "/var/lib/dbus/machine-id";
constexpr const char* kMachineId = "000102030405060708090a0b0c0d0e0f\n";

// A lexically cleaned absolute path: no ".", "..", or repeated "/".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

}  // namespace

// ---- consoleLogger ----

namespace {

// A contained program's line as the log shows it: the log reaches the user's
// terminal, so control characters (C0 but tab, DEL, and C1 as UTF-8 encodes
// it) become \xNN escapes instead of commands to it. Other bytes, UTF-8 text
// among them, stay as they are.
std::string logSafe(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    bool c1 = c == 0xc2 && i + 1 < line.size() && (static_cast<unsigned char>(line[i + 1]) & 0xe0) == 0x80;
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c1) {
      out += fmt::format("\\xc2\\x{:02x}", static_cast<unsigned char>(line[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

size_t consoleLogger::Write(std::string_view bytes) {
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) log::Printf("{}: {}", prefix, logSafe(bytes.substr(start, end - start)));
    start = end + 1;
  }
  return bytes.size();
}

// ---- bwrap version ----

bool bwrapVersion::atLeast(int ma, int mi, int p) const {
  if (maj != ma) return maj > ma;
  if (min != mi) return min > mi;
  return pl >= p;
}

std::string bwrapVersion::String() const { return fmt::format("{}.{}.{}", maj, min, pl); }

Result<bwrapVersion> parseBwrapVersion(std::string_view output) {
  std::string_view s = output;
  if (s.starts_with("bubblewrap ")) s.remove_prefix(11);
  std::string t(TrimSpace(s));
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  for (;;) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 3) return Fail(Error("unable to determine bubblewrap version"));
  int v[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view part = parts[size_t(i)];
    std::string_view digits = part;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v[i]);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return Fail(Errorf("unable to parse bubblewrap version: parsing \"{}\": {}", part,
                         ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
  }
  return bwrapVersion{v[0], v[1], v[2]};
}

Result<bwrapVersion> getBwrapVersion(const std::string& path) {
  auto out = TRY(MakePipe());
  SpawnSpec spec;
  spec.path = path;
  spec.argv = {path, "--version"};
  spec.stdoutFd = out.second.get();
  spec.stderrFd = out.second.get();
  spec.pdeathSig = SIGKILL;
  auto pid = Spawn(spec);
  out.second.reset();
  // Nothing ran, so there is no output to show.
  if (!pid) return Fail(Error("sandbox: failed to query bubblewrap version: "));
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(out.first.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A version line is short; do not let a broken tool fill memory.
    if (text.size() < 4096) text.append(buf, size_t(n));
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("sandbox: failed to query bubblewrap version: {}", text));
  }
  return parseBwrapVersion(text);
}

// ---- builder ----

namespace {

// The facts last gathered for a bwrap candidate list, kept while the
// executable found is the same file, unchanged: a launcher starts several
// containers, and asking bwrap for its version costs a process each time.
struct probeMemo {
  std::vector<std::string> candidates;
  struct stat st{};
  hostFacts facts;
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Result<hostFacts> probeHostNow(const std::vector<std::string>& bwrapCandidates);

}  // namespace

Result<hostFacts> probeHost(const std::vector<std::string>& bwrapCandidates) {
  static std::mutex mu;
  static std::optional<probeMemo> memo;
  {
    std::lock_guard l(mu);
    if (memo && memo->candidates == bwrapCandidates) {
      struct stat st{};
      if (::stat(memo->facts.bwrapPath.c_str(), &st) == 0 && sameFile(st, memo->st)) {
        hostFacts h = memo->facts;
        // Ours may change between launches; the rest is the host's.
        h.uid = ::getuid();
        h.gid = ::getgid();
        return h;
      }
    }
  }
  hostFacts h = TRY(probeHostNow(bwrapCandidates));
  struct stat st{};
  if (::stat(h.bwrapPath.c_str(), &st) == 0) {
    std::lock_guard l(mu);
    memo = probeMemo{bwrapCandidates, st, h};
  }
  return h;
}

namespace {

Result<hostFacts> probeHostNow(const std::vector<std::string>& bwrapCandidates) {
  hostFacts h;
  h.uid = ::getuid();
  h.gid = ::getgid();
  if (FileExists("/proc/self/ns/user")) {
    log::Debugf("sandbox: User namespace support detected.");
    h.userNs = true;
  }
  for (const std::string& candidate : bwrapCandidates) {
    if (FileExists(candidate)) {
      h.bwrapPath = candidate;
      break;
    }
  }
  if (h.bwrapPath.empty()) return Fail(Error("sandbox: unable to find bubblewrap binary"));
  h.version = TRY(getBwrapVersion(h.bwrapPath));
  log::Debugf("sandbox: bubblewrap '{}' detected.", h.version.String());
  if (!h.version.atLeast(0, 1, 3)) {
    return Fail(Error("sandbox: bubblewrap appears to be older than 0.1.3, you MUST upgrade."));
  }
  h.usrLib64 = FileExists("/usr/lib64");
  h.landlockAbi = landlockAbi();
  for (const char* p : kProcCovers) {
    if (FileExists(p)) h.procCovers.emplace_back(p);
  }
  return h;
}

}  // namespace

rivara::rivara(hostFacts facts) : host(std::move(facts)) {
  unshare.ipc = unshare.pid = unshare.net = unshare.uts = unshare.cgroup = true;
  unshare.user = host.userNs;
  runtimeDir = host.userNs ? "/run/user/1000" : JoinPath("/run", JoinPath("user", std::to_string(host.uid)));
}

Result<rivara> newRivara() { return rivara(TRY(probeHost())); }

bool rivara::check(std::initializer_list<std::string_view> values, std::initializer_list<std::string_view> paths) {
  if (failure_) return false;
  // A zero byte would split one option into two in the option block.
  for (auto v : values) {
    if (v.find('\0') != std::string_view::npos) {
      failure_ = Errorf("sandbox: option argument contains a zero byte: {:?}", std::string(v));
      return false;
    }
  }
  for (auto p : paths) {
    if (!p.starts_with('/')) {
      failure_ = Errorf("sandbox: path is not absolute: {}", p);
      return false;
    }
  }
  return true;
}

void rivara::bindCommon(bool readOnly, const char* what, const std::string& source, const std::string& dest,
                        bool optional) {
  if (!check({source, dest}, {source, dest})) return;
  if (!FileExists(source)) {
    if (!optional) failure_ = Errorf("sandbox: {} source does not exist: {}", what, source);
    return;
  }
  ops_.emplace_back(std::in_place_type<bindOp>, bindOp{readOnly, source, dest});
}

void rivara::bind(const std::string& source, const std::string& dest, bool optional) {
  bindCommon(false, "bind", source, dest, optional);
}

void rivara::roBind(const std::string& source, const std::string& dest, bool optional) {
  bindCommon(true, "roBind", source, dest, optional);
}

void rivara::file(const std::string& dest, std::string data) {
  if (check({dest}, {dest})) ops_.emplace_back(std::in_place_type<fileOp>, fileOp{dest, std::move(data)});
}

void rivara::assetFile(const std::string& dest, std::string_view name) {
  if (failure_) return;
  auto data = data::Asset(name);
  if (!data) {
    failure_ = data.error();
    return;
  }
  file(dest, std::move(*data));
}

void rivara::dir(const std::string& path) {
  if (check({path}, {path})) ops_.emplace_back(std::in_place_type<dirOp>, dirOp{path});
}

void rivara::symlink(const std::string& target, const std::string& path) {
  // The target may be relative: it is the link's text, not a path we open.
  if (check({target, path}, {path})) ops_.emplace_back(std::in_place_type<symlinkOp>, symlinkOp{target, path});
}

void rivara::tmpfs(const std::string& path) {
  if (check({path}, {path})) ops_.emplace_back(std::in_place_type<tmpfsOp>, tmpfsOp{path});
}

void rivara::setenv(const std::string& name, const std::string& value) {
  if (!check({name, value}, {})) return;
  if (name.empty() || name.find('=') != std::string::npos) {
    failure_ = Errorf("sandbox: bad environment variable name: {:?}", name);
    return;
  }
  ops_.emplace_back(std::in_place_type<setenvOp>, setenvOp{name, value});
}

std::string modeString(mode_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out.push_back('-');
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

namespace {

// Walks `path` (lstat, names in byte order, directories before their
// contents) and calls `visit` for every entry; visit returns false to skip a
// directory's contents. The first error ends the walk.
Status walkTree(const std::string& path, const std::function<Result<bool>(const std::string&, const struct stat&)>& visit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError(fmt::format("lstat {}", path)));
  if (!TRY(visit(path, st)) || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(ErrnoError(fmt::format("open {}", path)));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(ErrnoError(fmt::format("readdir {}", path), readErr));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) TRY(walkTree(JoinPath(path, n), visit));
  return {};
}

}  // namespace

void rivara::shadowDir(const std::string& dest, const std::string& source, const std::vector<std::string>& excludes) {
  if (!check({dest, source}, {dest, source})) return;
  log::Debugf("sandbox: shadowDir: {} -> {}", source, dest);
  std::string root = cleanPath(source);
  std::vector<std::string> skip;
  for (const std::string& e : excludes) skip.push_back(cleanPath(e));
  // A failure half-way must not leave half a tree in the plan.
  size_t opsBefore = ops_.size();
  auto st = walkTree(root, [&](const std::string& p, const struct stat& sb) -> Result<bool> {
    if (p == root) {
      tmpfs(dest);
      return true;
    }
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      log::Printf("sandbox: shadowDir: excluding '{}'", p);
      return false;
    }
    mode_t m = sb.st_mode;
    if (S_ISLNK(m) || S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m)) {
      log::Printf("sandbox: shadowDir: '{}' irregular perm bits: {}", p, modeString(m));
      return Fail(Errorf("sandbox: shadowDir: '{}' irregular perm bits: {}", p, modeString(m)));
    }
    if (!S_ISDIR(m) && (m & 0111)) {
      log::Printf("sandbox: shadowDir: '{}' ignoring executable perm bits: {}", p, modeString(m));
    }
    std::string target = cleanPath(JoinPath(dest, std::string_view(p).substr(root.size())));
    if (S_ISDIR(m)) {
      dir(target);
    } else {
      file(target, TRY(ReadFile(p)));
    }
    return true;
  });
  if (!st) {
    ops_.resize(opsBefore);
    failure_ = st.error();
  }
}

Status rivara::appendLibraries(const dynlib::Cache& cache, const std::vector<std::string>& binaries,
                               const std::vector<std::string>& extraLibs, std::string_view ldLibraryPath,
                               const dynlib::FilterFunc& filter) {
  TRY(err());
  auto ld = TRY(dynlib::FindLdSo(cache));
  auto libs = TRY(cache.ResolveLibraries(binaries, extraLibs, ldLibraryPath, filter));
  return appendResolvedLibraries(ld, libs);
}

Status rivara::appendResolvedLibraries(const dynlib::LdSo& ld, const dynlib::LibraryMap& libs) {
  TRY(err());
  log::Debugf("sandbox: ld.so appears to be '{}' -> {}.", ld.path, ld.realPath);
  std::string ldDest = JoinPath("/lib", ld.path.substr(ld.path.rfind('/') + 1));
  // std::map iterates in ascending byte order of the real paths.
  for (auto& [path, namesIn] : libs) {
    if (path == ld.realPath) {
      roBind(path, ldDest);
      continue;
    }
    log::Debugf("sandbox: lib: {}", path);
    std::vector<std::string> names = namesIn;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) continue;
    std::string first = JoinPath("/usr/lib", names[0]);
    roBind(path, first);
    for (size_t i = 1; i < names.size(); ++i) {
      std::string link = JoinPath("/usr/lib", names[i]);
      if (link != first) symlink(first, link);
    }
  }
  symlink("/lib", "/lib64");
  symlink("/usr/lib", "/usr/lib64");
  standardLibs = false;
  return err();
}

Status rivara::err() const {
  if (failure_) return Fail(*failure_);
  return {};
}

std::string encodeOptionBlock(const std::vector<std::string>& options) {
  std::string out;
  for (const std::string& o : options) {
    out += o;
    out.push_back('\0');
  }
  return out;
}

size_t rivara::fileCount() const {
  return size_t(std::count_if(ops_.begin(), ops_.end(), [](const op& o) { return std::holds_alternative<fileOp>(o); }));
}

void rivara::renderInto(std::vector<std::string>& o, std::vector<std::string>& files) const {
  for (const op& each : ops_) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bindOp>) {
            o.insert(o.end(), {x.readOnly ? "--ro-bind" : "--bind", x.source, x.dest});
          } else if constexpr (std::is_same_v<T, fileOp>) {
            o.insert(o.end(), {"--file", std::to_string(4 + files.size()), x.dest});
            files.push_back(x.data);
          } else if constexpr (std::is_same_v<T, dirOp>) {
            o.insert(o.end(), {"--dir", x.path});
          } else if constexpr (std::is_same_v<T, symlinkOp>) {
            o.insert(o.end(), {"--symlink", x.target, x.path});
          } else if constexpr (std::is_same_v<T, tmpfsOp>) {
            o.insert(o.end(), {"--tmpfs", x.path});
          } else {
            o.insert(o.end(), {"--setenv", x.name, x.value});
          }
        },
        each);
  }
}

std::vector<std::string> rivara::renderOptions() const {
  std::vector<std::string> o, files;
  renderInto(o, files);
  return o;
}

std::vector<std::string> rivara::renderFiles() const {
  std::vector<std::string> o, files;
  renderInto(o, files);
  return files;
}

Result<bwrapPlan> rivara::plan() const {
  TRY(err());
  if (!unshare.pid) {
    // Every container needs its own PID namespace: killing its first process
    // must take all of it down. Leaving it out is a defect of the caller.
    log::Print("sandbox: unshare.pid is required");
    std::abort();
  }
  if (!hostname.empty() && !unshare.uts) return Fail(Error("sandbox: hostname set, without new UTS namespace"));
  if (!cmd.starts_with('/') || cmd.find('\0') != std::string::npos) {
    return Fail(Errorf("sandbox: bad command path: {:?}", cmd));
  }
  for (const std::string& a : cmdArgs) {
    if (a.find('\0') != std::string::npos) return Fail(Errorf("sandbox: command argument contains a zero byte"));
  }

  std::vector<std::string> body, files;
  renderInto(body, files);
  // The files every container gets, declared after the caller's own.
  unsigned uid = unshare.user ? 1000 : host.uid;
  unsigned gid = unshare.user ? 1000 : host.gid;
  auto addFile = [&](const char* dest, std::string data) {
    body.insert(body.end(), {"--file", std::to_string(4 + files.size()), dest});
    files.push_back(std::move(data));
  };
  addFile("/etc/passwd", fmt::format("amnesia:x:{}:{}:Debian Live User,,,:/home/amnesia:/bin/bash\n", uid, gid));
  addFile("/etc/group", fmt::format("amnesia:x:{}:\n", gid));
  if (fakeDbus) {
    addFile(kMachineIdPath, kMachineId);
    body.insert(body.end(), {"--symlink", kMachineIdPath, "/etc/machine-id"});
  }

  bwrapPlan p;
  p.argv = {host.bwrapPath, "--args", "3", cmd};
  p.argv.insert(p.argv.end(), cmdArgs.begin(), cmdArgs.end());
  int next = 4 + int(files.size());
  if (seccompFn) p.seccompFd = next++;
  p.infoFd = next;

  auto& o = p.options;
  o = {"--dev", "/dev", "--tmpfs", "/tmp", "--setenv", "XDG_RUNTIME_DIR", runtimeDir, "--dir", runtimeDir,
       "--setenv", "HOME", homeDir, "--dir", homeDir};
  if (standardLibs) {
    o.insert(o.end(), {"--ro-bind", "/usr/lib", "/usr/lib", "--ro-bind", "/lib", "/lib", "--ro-bind", "/lib64", "/lib64"});
    if (host.usrLib64) o.insert(o.end(), {"--ro-bind", "/usr/lib64", "/usr/lib64"});
  }
  if (unshare.user) o.push_back("--unshare-user");
  if (unshare.ipc) o.push_back("--unshare-ipc");
  o.push_back("--unshare-pid");
  if (unshare.net) o.push_back("--unshare-net");
  if (unshare.uts) o.push_back("--unshare-uts");
  if (unshare.cgroup) o.push_back("--unshare-cgroup-try");
  if (!hostname.empty()) o.insert(o.end(), {"--hostname", hostname});
  if (mountProc) {
    o.insert(o.end(), {"--proc", "/proc"});
    // A launcher running as root maps the container's user to the host's
    // root, and bwrap covers these only when it finds them writable
    // itself: the global sysctls (kernel/core_pattern among them) and
    // sysrq-trigger would be open to the container. The kernel answers by
    // the reader's namespaces, so the host's copies read the same.
    for (const std::string& p : host.procCovers) o.insert(o.end(), {"--ro-bind", p, p});
  } else if (fakeProc) {
    o.insert(o.end(), {"--dir", "/proc/self/task/fakeProc"});
  }
  if (!chdir.empty()) o.insert(o.end(), {"--chdir", chdir});
  if (unshare.user) o.insert(o.end(), {"--uid", "1000", "--gid", "1000"});
  if (host.version.atLeast(0, 1, 8)) o.push_back("--die-with-parent");
  if (seccompFn) o.insert(o.end(), {"--seccomp", std::to_string(p.seccompFd)});
  o.insert(o.end(), {"--info-fd", std::to_string(p.infoFd)});
  o.insert(o.end(), body.begin(), body.end());
  p.fileData = std::move(files);
  return p;
}

// ---- lookups ----

const std::vector<std::string>& distributionDependentLibSearchPath() {
  static const std::vector<std::string> dirs = {"/usr/lib64", "/usr/lib/x86_64-linux-gnu", "/usr/lib"};
  return dirs;
}

namespace {

std::string findDistributionDependent(const std::vector<std::string>& extraSearch, std::string_view subDir,
                                      std::string_view name, const std::function<bool(const std::string&)>& ok) {
  for (const auto* list : {&extraSearch, &distributionDependentLibSearchPath()}) {
    for (const std::string& d : *list) {
      std::string candidate = JoinPath(JoinPath(d, subDir), name);
      if (ok(candidate)) return candidate;
    }
  }
  return {};
}

}  // namespace

std::string findDistributionDependentLibs(const std::vector<std::string>& extraSearch, std::string_view subDir,
                                          std::string_view name) {
  return findDistributionDependent(extraSearch, subDir, name, [](const std::string& p) {
    return FileExists(p) && dynlib::ValidateLibraryClass(p).has_value();
  });
}

std::string findDistributionDependentDir(const std::vector<std::string>& extraSearch, std::string_view subDir,
                                         std::string_view name) {
  return findDistributionDependent(extraSearch, subDir, name, [](const std::string& p) { return DirExists(p); });
}

}  // namespace cloistra::sandbox

// ---- run ----

namespace cloistra::sandbox {
namespace {

// Returned by the start-up task when bwrap closed its info descriptor
// without a record: bwrap is on its way out.
const Error& ErrNoInfo = *new Error("sandbox: bubblewrap closed its info descriptor without a record");

void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Copies a container's output into its sink until every writer is gone.
void startOutputCopy(UniqueFd fd, std::shared_ptr<OutputSink> sink) {
  std::thread([fd = std::move(fd), sink = std::move(sink)] {
    // Room for a full pipe at once, left uninitialised: a copy runs for as
    // long as its container, and mostly carries short log lines, so only
    // the pages the largest read reached become resident.
    constexpr std::size_t kBuf = 64 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.get(), kBuf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink->Write(std::string_view(buf.get(), size_t(n)));
    }
    sink->Ended();
  }).detach();
}

Result<pid_t> readInfo(int fd) {
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("sandbox: reading bubblewrap info"));
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxInfo) return Fail(Error("sandbox: bubblewrap info record too long"));
    // bwrap keeps the descriptor open in some versions; one whole object is
    // enough.
    if (nlohmann::json::accept(text)) break;
  }
  if (text.empty()) return Fail(ErrNoInfo);
  return parseBwrapInfo(text);
}

}  // namespace

Result<pid_t> parseBwrapInfo(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Errorf("sandbox: malformed bubblewrap info: {}", text));
  auto it = j.find("child-pid");
  if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > INT32_MAX) {
    return Fail(Errorf("sandbox: bubblewrap info without a valid child-pid: {}", text));
  }
  return pid_t(it->get<int64_t>());
}

namespace {

struct StartupIo {
  UniqueFd options;
  std::string optionBlock;
  std::vector<UniqueFd> files;
  std::vector<std::string> fileData;
  UniqueFd seccomp;
  SeccompFn seccompFn;
  UniqueFd info;
};

// Feeds bwrap in the order it reads (options, files, filter), so that a
// content larger than a pipe buffer never dead-locks, then reads the info
// record.
Status startup(StartupIo& io, process::Process& proc) {
  blockSigpipe();
  TRY(WriteAll(io.options.get(), io.optionBlock));
  TRY(io.options.Close());
  for (size_t i = 0; i < io.files.size(); ++i) {
    TRY(WriteAll(io.files[i].get(), io.fileData[i]));
    TRY(io.files[i].Close());
    std::string().swap(io.fileData[i]);
  }
  if (io.seccompFn) TRY(io.seccompFn(io.seccomp.release()));
  pid_t child = TRY(readInfo(io.info.get()));
  log::Debugf("sandbox: bwrap pid is: {}", proc.Pid());
  log::Debugf("sandbox: bwrap init pid is: {}", child);
  proc.SetInitPid(child);
  return {};
}

}  // namespace

Result<std::shared_ptr<process::Process>> rivara::run() {
  bwrapPlan p = TRY(plan());
  // The plan holds copies of the contents; the builder is not used again.
  ops_.clear();
  if (host.bwrapPath.empty()) return Fail(Error("sandbox: unable to find bubblewrap binary"));
  if (host.version.atLeast(0, 1, 8)) log::Debugf("sandbox: bubblewrap supports `--die-with-parent`.");

  auto io = std::make_shared<StartupIo>();
  std::vector<UniqueFd> childEnds;  // closed when run returns, on every path
  SpawnSpec spec;
  spec.path = host.bwrapPath;
  if (landlockScope) {
    if (host.landlockAbi >= kLandlockScopeAbi) {
      spec.landlockScope = true;
    } else {
      log::Printf("sandbox: Landlock scoping of abstract unix sockets and signals unavailable (ABI {}), going on without",
                  host.landlockAbi);
    }
  }
  spec.argv = p.argv;
  spec.stdinFd = stdinFd;
  spec.pdeathSig = pdeathSig;
  auto inherit = [&](UniqueFd fd) {
    spec.inherit.push_back(fd.get());
    childEnds.push_back(std::move(fd));
  };
  {
    auto [r, w] = TRY(MakePipe());
    inherit(std::move(r));
    io->options = std::move(w);
  }
  for (size_t i = 0; i < p.fileData.size(); ++i) {
    auto [r, w] = TRY(MakePipe());
    inherit(std::move(r));
    io->files.push_back(std::move(w));
  }
  io->fileData = std::move(p.fileData);
  if (seccompFn) {
    auto [r, w] = TRY(MakePipe());
    inherit(std::move(r));
    io->seccomp = std::move(w);
    io->seccompFn = seccompFn;
  }
  {
    auto [r, w] = TRY(MakePipe());
    inherit(std::move(w));
    io->info = std::move(r);
  }
  // One pipe when both streams go to the same sink, as every container has it.
  UniqueFd outRead, errRead;
  if (stdoutSink) {
    auto [r, w] = TRY(MakePipe());
    spec.stdoutFd = w.get();
    if (stderrSink == stdoutSink) spec.stderrFd = w.get();
    childEnds.push_back(std::move(w));
    outRead = std::move(r);
  }
  if (stderrSink && stderrSink != stdoutSink) {
    auto [r, w] = TRY(MakePipe());
    spec.stderrFd = w.get();
    childEnds.push_back(std::move(w));
    errRead = std::move(r);
  }
  io->optionBlock = encodeOptionBlock(p.options);
  log::Debugf("sandbox: fdArgs: {}", listText(p.options));

  pid_t pid = TRY(Spawn(spec));
  childEnds.clear();
  auto proc = std::make_shared<process::Process>(pid);
  if (outRead) startOutputCopy(std::move(outRead), stdoutSink);
  if (errRead) startOutputCopy(std::move(errRead), stderrSink);

  // Room for the one result, so the task never blocks once run has gone.
  auto result = std::make_shared<Chan<Status>>(1);
  std::thread([io, proc, result] { result->TrySend(startup(*io, *proc)); }).detach();

  auto fail = [&](Error e) -> Result<std::shared_ptr<process::Process>> {
    proc->Kill();
    return Fail(std::move(e));
  };
  for (int tick = 0; tick < kStartTicks; ++tick) {
    if (auto r = result->RecvFor(kTick)) {
      if (*r) return proc;
      // A closed info descriptor or a pipe without its reader means bwrap
      // is going away: wait out this tick for its exit, so that the error
      // says what happened rather than how the task noticed.
      if (!r->error().Is(ErrNoInfo) && r->error().Errno() != EPIPE) return fail(r->error());
      auto deadline = Clock::now() + kTick;
      while (proc->Running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!proc->Running()) return fail(Error("sandbox: bubblewrap exited unexpectedly"));
      return fail(r->error());
    }
    if (!proc->Running()) return fail(Error("sandbox: bubblewrap exited unexpectedly"));
  }
  return fail(Error("sandbox: timeout waiting for bubblewrap to start"));
}

}  // namespace cloistra::sandbox
