/*
 * Reads facts about the running host and turns them into findings with a severity and a fix. Probe
 * fills a HostFacts from sysctl files, a forked child, system calls, the environment and trial
 * socket connections; a check that fails leaves its reason in a field instead of stopping the
 * rest. Diagnose looks only at those facts, so it can run on hand-made ones. ContainerHints and
 * Render turn the findings into text, and ContainerHintsForHost chains the steps for a caller that
 * has nothing but a start-up error to explain.
 */
#include "doctor/doctor.h"

#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/fsutil.h"
#include "sandbox/rivara.h"
#include "x11/display.h"

namespace cloistra::doctor {
namespace {

// Reads the first line only and trims blanks at its end, so "123 \n" gives "123" and compares
// equal to a plain literal. A file that opens but is empty gives an empty string, not nullopt.
std::optional<std::string> readSysctl(const std::string& root, const char* name) {
  std::ifstream in(root + "/" + name);
  if (!in) return std::nullopt;
  std::string v;
  std::getline(in, v);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
  return v;
}

// An unset variable and one set to nothing both come back as "", so callers treat the two alike.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Creating the namespace in a child leaves this process as it was; the
// child calls nothing but unshare and _exit, which is safe after fork in a
// threaded launcher.
void probeUserns(HostFacts& f) {
  pid_t pid = ::fork();
  if (pid < 0) {
    f.usernsError = fmt::format("fork: {}", std::strerror(errno));
    return;
  }
  // The exit status carries the result back: 0 for success, else errno plus one. ENOSPC (28)
  // leaves as 29 and is turned back into 28 below. The mask keeps the sum at 128 or less, within
  // the eight bits an exit status has.
  if (pid == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : (errno & 0x7f) + 1);
  int status = 0;
  // A signal may interrupt the wait. Giving up then would leave the child unreaped and status at
  // its initial 0, which decodes as a successful exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    f.usernsWorks = true;
  } else if (WIFEXITED(status)) {
    f.usernsErrno = WEXITSTATUS(status) - 1;
    f.usernsError = fmt::format("unshare(CLONE_NEWUSER): {}", std::strerror(WEXITSTATUS(status) - 1));
  } else {
    // Reached when a signal killed the child. There is no errno to report, so usernsErrno stays 0
    // and Diagnose takes its general branch rather than the ENOSPC one.
    f.usernsError = "the probe process ended abnormally";
  }
}

// Connecting says more than the file's existence: a socket left by a server
// that is gone exists but refuses.
bool connects(const std::string& path, std::string& err) {
  // Zeroed as a whole, because the copy below brings no terminator: the byte after the path must
  // already be 0.
  sockaddr_un sa{};
  // A path that fills sun_path exactly is refused too, since it would leave no room for the final
  // NUL. With Linux's 108 bytes the longest accepted path has 107.
  if (path.size() >= sizeof(sa.sun_path)) {
    err = fmt::format("socket path too long: {}", path);
    return false;
  }
  // Close-on-exec keeps the descriptor out of a program that another thread may start meanwhile.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = fmt::format("socket: {}", std::strerror(errno));
    return false;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // The full structure size may be passed because a pathname address ends at its first NUL.
  // Nothing is sent: an accepted connection is the whole answer, and err is written only on
  // failure.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    err = fmt::format("connect {}: {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

// Rounds down: one byte less than 1 GiB shows as 1023 MiB.
std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", bytes / (1024 * 1024)); }

}  // namespace

// Failures are recorded per item, so the result is always complete enough for Diagnose. Which
// fields stay empty matters: Diagnose tells the cases apart by them.
HostFacts Probe(const ProbeOptions& opts) {
  HostFacts f;
  f.root = ::geteuid() == 0;
  f.unprivilegedUsernsClone = readSysctl(opts.sysctlRoot, "kernel/unprivileged_userns_clone");
  f.apparmorRestrictUserns = readSysctl(opts.sysctlRoot, "kernel/apparmor_restrict_unprivileged_userns");
  f.maxUserNamespaces = readSysctl(opts.sysctlRoot, "user/max_user_namespaces");
  probeUserns(f);

  f.bwrapPath = opts.bwrapPath;
  // On failure errno is read in the else branch before any other call can overwrite it.
  if (::access(opts.bwrapPath.c_str(), X_OK) == 0) {
    f.bwrapFound = true;
    auto v = sandbox::getBwrapVersion(opts.bwrapPath);
    if (v) {
      // Rebuilt from the parsed version in the form "bubblewrap 0.8.0", which Diagnose parses
      // again. On an error bwrapFound stays true, and this pair means "present but does not run".
      f.bwrapVersionOutput = "bubblewrap " + v->String();
    } else {
      f.bwrapError = v.error().What();
    }
  } else {
    f.bwrapError = std::strerror(errno);
  }

  // SECCOMP_GET_ACTION_AVAIL exists only where filter mode does.
  std::uint32_t action = SECCOMP_RET_ALLOW;
  f.seccompFilter = ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  // With the version flag, a null attribute and size 0, the call returns the ABI number instead of
  // a ruleset descriptor, so there is nothing to close. An error gives -1, stored as 0.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  f.landlockAbi = abi > 0 ? static_cast<int>(abi) : 0;

  f.display = envOr("DISPLAY");
  if (!f.display.empty()) {
    auto d = x11::parseDisplay(f.display);
    // Here displaySocket stays empty, which is how Diagnose tells a DISPLAY it cannot use from a
    // server that does not answer.
    if (!d) {
      f.displayError = d.error().What();
    } else {
      f.displaySocket = "/tmp/.X11-unix/X" + d->number;
      f.displaySocketConnects = connects(f.displaySocket, f.displayError);
    }
  }

  f.runtimeDir = envOr("XDG_RUNTIME_DIR");
  if (!f.runtimeDir.empty()) {
    // Tested before the access check so that a plain file gets a fitting message. Creating entries
    // in a directory takes both write and search permission, hence both bits below.
    if (!DirExists(f.runtimeDir)) {
      f.runtimeDirError = "not a directory";
    } else if (::access(f.runtimeDir.c_str(), W_OK | X_OK) != 0) {
      f.runtimeDirError = std::strerror(errno);
    } else {
      f.runtimeDirUsable = true;
    }
  }

  f.audioEnabled = opts.audioEnabled;
  if (opts.audioEnabled) {
    // PULSE_SERVER wins over the default socket in the runtime directory, even when it names a
    // server that is not local.
    std::string server = envOr("PULSE_SERVER");
    if (!server.empty()) {
      // Matches a prefix only: "unix:/run/p" gives the path "/run/p".
      if (server.rfind("unix:", 0) == 0) {
        f.pulseSocket = server.substr(5);
      } else {
        f.pulseError = fmt::format("PULSE_SERVER {} is not a local socket", server);
      }
    } else if (!f.runtimeDir.empty()) {
      f.pulseSocket = f.runtimeDir + "/pulse/native";
    } else {
      f.pulseError = "no PULSE_SERVER and no XDG_RUNTIME_DIR";
    }
    // Without a path no connection is tried, which also keeps the reason stored in pulseError
    // above.
    if (!f.pulseSocket.empty()) f.pulseSocketConnects = connects(f.pulseSocket, f.pulseError);
  }

  f.dataDir = opts.dataDir;
  std::error_code ec;
  // The data directory may not exist before the first install, so the loop climbs to the nearest
  // ancestor that does: with only /home/u present, /home/u/.local/share/cloistra is measured at
  // /home/u. An empty setting measures the root. A relative path with no existing part ends up
  // empty, and freeBytes stays unset.
  std::filesystem::path p = opts.dataDir.empty() ? std::filesystem::path("/") : std::filesystem::path(opts.dataDir);
  while (!p.empty() && !std::filesystem::exists(p, ec) && p != p.root_path()) p = p.parent_path();
  struct statvfs sv{};
  if (!p.empty() && ::statvfs(p.c_str(), &sv) == 0) {
    // Counts the blocks open to ordinary users, in units of f_frsize: 262144 blocks of 4096 bytes
    // are 1 GiB. Widened before the multiplication so that it cannot overflow a 32-bit type.
    f.freeBytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  }
  return f;
}

// Findings come out in a fixed order. "user namespaces" may appear several times, once for each
// switch; "user" appears only for root; the other items appear exactly once.
std::vector<Finding> Diagnose(const HostFacts& f) {
  std::vector<Finding> out;
  auto add = [&](std::string item, Severity s, std::string detail, std::string fix = {}) {
    out.push_back({std::move(item), s, std::move(detail), std::move(fix)});
  };

  // User namespaces: each switch that can turn them off is named with its
  // own fix; the probe's own attempt catches what no switch explains.
  bool usernsNamed = false;
  // An optional without a value never equals a string, so a switch this kernel lacks is not taken
  // for one that is off.
  if (f.unprivilegedUsernsClone == "0") {
    usernsNamed = true;
    add("user namespaces", Severity::problem, "kernel.unprivileged_userns_clone is 0: users may not create user namespaces",
        "sudo sysctl -w kernel.unprivileged_userns_clone=1, and to keep it across reboots: "
        "echo kernel.unprivileged_userns_clone=1 | sudo tee /etc/sysctl.d/50-userns.conf");
  }
  // Here "1" is the denying value, unlike the two switches around it. The value alone decides: the
  // finding is made even when the probe managed to create a namespace.
  if (f.apparmorRestrictUserns == "1") {
    usernsNamed = true;
    add("user namespaces", Severity::problem,
        "kernel.apparmor_restrict_unprivileged_userns is 1: AppArmor denies user namespaces to unconfined programs",
        "give /usr/bin/bwrap an AppArmor profile that allows them (file /etc/apparmor.d/bwrap: "
        "'abi <abi/4.0>, include <tunables/global> profile bwrap /usr/bin/bwrap flags=(unconfined) { userns, }', "
        "then sudo apparmor_parser -r /etc/apparmor.d/bwrap), or sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0");
  }
  if (f.maxUserNamespaces == "0") {
    usernsNamed = true;
    add("user namespaces", Severity::problem, "user.max_user_namespaces is 0: no user namespace can be created",
        "sudo sysctl -w user.max_user_namespaces=15000, and to keep it across reboots: "
        "echo user.max_user_namespaces=15000 | sudo tee /etc/sysctl.d/50-userns.conf");
  }
  if (!f.usernsWorks && !usernsNamed && f.usernsErrno == ENOSPC) {
    // The count is checked in every enclosing namespace, so a limit of 0
    // set by a container around this one shows here, not in this sysctl.
    add("user namespaces", Severity::problem,
        "user namespaces are switched off (the limit user.max_user_namespaces is reached here or in an enclosing "
        "container): " + f.usernsError,
        "sudo sysctl -w user.max_user_namespaces=15000; inside a container, start it with nested user namespaces "
        "allowed (no --disable-userns, no user.max_user_namespaces=0)");
  } else if (!f.usernsWorks && !usernsNamed) {
    // Also takes a failed fork and a child that ended abnormally, since both leave usernsErrno at
    // 0.
    add("user namespaces", Severity::problem, "a new user namespace cannot be created: " + f.usernsError,
        "enable user namespaces in the kernel (CONFIG_USER_NS) and allow them to users; inside a container, "
        "the container must allow nested user namespaces");
  } else if (f.usernsWorks && !usernsNamed) {
    // Withheld once a switch was named, so that this item is never both a problem and ok.
    add("user namespaces", Severity::ok, "a new user namespace can be created");
  }

  // The order of these tests matters: bwrapError is set both when the program is absent and when
  // it does not run, and only bwrapFound separates the two.
  if (!f.bwrapFound) {
    add("bubblewrap", Severity::problem, fmt::format("{} not found: {}", f.bwrapPath, f.bwrapError),
        "sudo apt-get install bubblewrap");
  } else if (!f.bwrapError.empty()) {
    add("bubblewrap", Severity::problem, fmt::format("{} does not run: {}", f.bwrapPath, f.bwrapError),
        "reinstall it: sudo apt-get install --reinstall bubblewrap");
  } else if (auto v = sandbox::parseBwrapVersion(f.bwrapVersionOutput); !v) {
    add("bubblewrap", Severity::problem, fmt::format("{}: {}", f.bwrapPath, v.error().What()),
        "reinstall it: sudo apt-get install --reinstall bubblewrap");
  } else if (!v->atLeast(0, 1, 3)) {
    // By the two limits, 0.1.2 lands here, 0.1.3 to 0.1.7 get the warning below, and 0.1.8 or
    // 0.8.0 is ok.
    add("bubblewrap", Severity::problem, fmt::format("bubblewrap {} is too old (0.1.3 or newer needed)", v->String()),
        "install a newer bubblewrap: sudo apt-get install bubblewrap");
  } else if (!v->atLeast(0, 1, 8)) {
    add("bubblewrap", Severity::warning,
        fmt::format("bubblewrap {} cannot tie containers to the launcher (0.1.8 or newer can)", v->String()),
        "install a newer bubblewrap: sudo apt-get install bubblewrap");
  } else {
    add("bubblewrap", Severity::ok, fmt::format("bubblewrap {} at {}", v->String(), f.bwrapPath));
  }

  if (f.seccompFilter) {
    add("seccomp", Severity::ok, "the kernel takes system-call filters");
  } else {
    add("seccomp", Severity::problem, "the kernel does not take seccomp filter programs",
        "use a kernel built with CONFIG_SECCOMP and CONFIG_SECCOMP_FILTER (every Debian kernel is)");
  }

  // ABI 6 and up is ok, 1 to 5 warns about scoping, and 0 means no Landlock. Neither shortfall is
  // rated a problem.
  if (f.landlockAbi >= 6) {
    add("Landlock", Severity::ok, fmt::format("Landlock ABI {}: abstract sockets and signals are scoped", f.landlockAbi));
  } else if (f.landlockAbi > 0) {
    add("Landlock", Severity::warning,
        fmt::format("Landlock ABI {}: containers can reach the host's abstract unix sockets (scoping needs ABI 6)",
                    f.landlockAbi),
        "a Linux 6.12 or newer kernel");
  } else {
    add("Landlock", Severity::warning, "Landlock is not available: containers can reach the host's abstract unix sockets",
        "a Linux 6.12 or newer kernel with Landlock among its security modules (lsm=landlock,...)");
  }

  if (f.display.empty()) {
    add("X display", Severity::problem, "DISPLAY is not set",
        "start cloistra from an X11 desktop session, or set DISPLAY to a running X server (DISPLAY=:0)");
  } else if (f.displaySocket.empty()) {
    // DISPLAY is set but gave no socket path, so displayError holds the parse error and not a
    // connection error.
    add("X display", Severity::problem, fmt::format("DISPLAY {}: {}", f.display, f.displayError),
        "set DISPLAY to a local display, :N");
  } else if (!f.displaySocketConnects) {
    add("X display", Severity::problem, fmt::format("no X server answers for DISPLAY {}: {}", f.display, f.displayError),
        "start the X server of that display, or set DISPLAY to the one that runs");
  } else {
    add("X display", Severity::ok, fmt::format("DISPLAY {} answers at {}", f.display, f.displaySocket));
  }

  if (f.runtimeDir.empty()) {
    add("runtime directory", Severity::problem, "XDG_RUNTIME_DIR is not set",
        "log in through the desktop's session manager, which sets it, or export XDG_RUNTIME_DIR=/run/user/$(id -u) "
        "(a directory of yours, mode 0700)");
  } else if (!f.runtimeDirUsable) {
    add("runtime directory", Severity::problem, fmt::format("XDG_RUNTIME_DIR {}: {}", f.runtimeDir, f.runtimeDirError),
        "make XDG_RUNTIME_DIR a directory you own and can write, mode 0700");
  } else {
    add("runtime directory", Severity::ok, fmt::format("XDG_RUNTIME_DIR {}", f.runtimeDir));
  }

  if (!f.audioEnabled) {
    // With audio off the pulse fields are not looked at, so their unset defaults do no harm.
    add("PulseAudio", Severity::ok, "audio is off");
  } else if (!f.pulseSocketConnects) {
    add("PulseAudio", Severity::problem, "audio is on, but no PulseAudio server answers: " + f.pulseError,
        "start PulseAudio (pulseaudio --start), or turn audio off in the configuration dialog");
  } else {
    add("PulseAudio", Severity::ok, fmt::format("PulseAudio answers at {}", f.pulseSocket));
  }

  // Tests whether a value is there, not its size: 0 free bytes is a known amount and falls to the
  // problem branch.
  if (!f.freeBytes) {
    add("disk space", Severity::warning, fmt::format("free space at {} cannot be read", f.dataDir));
  } else if (*f.freeBytes < kBundleSpace) {
    add("disk space", Severity::problem,
        fmt::format("{} free for {}; the bundle needs about {}", mib(*f.freeBytes), f.dataDir, mib(kBundleSpace)),
        "free space on that disk, or set XDG_DATA_HOME to a directory on a larger one");
  } else {
    add("disk space", Severity::ok, fmt::format("{} free for {}", mib(*f.freeBytes), f.dataDir));
  }

  if (f.root) {
    add("user", Severity::warning, "running as root: cloistra itself refuses to run as root",
        "run cloistra as the desktop's user; the checks above then apply to that user");
  }
  return out;
}

// Picks findings by the exact item strings that Diagnose writes; renaming an item there without
// changing it here would silently drop its hint. Each hint starts with a newline, so the result
// can be appended directly to an error message.
std::string ContainerHints(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (f.severity != Severity::problem) continue;
    if (f.item != "user namespaces" && f.item != "bubblewrap" && f.item != "seccomp") continue;
    out += fmt::format("\nhost check: {}: {}. Fix: {}", f.item, f.detail, f.fix);
  }
  return out;
}

// Default options suffice: audio is off and the data directory empty, but the findings on both are
// filtered out anyway. Each call probes anew, fork included.
std::string ContainerHintsForHost() { return ContainerHints(Diagnose(Probe({}))); }

std::string Render(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    const char* s = f.severity == Severity::ok ? "ok" : f.severity == Severity::warning ? "warning" : "problem";
    // The severity is padded to eight columns and followed by a space, so the item starts at the
    // tenth, where the nine blanks below also put "fix:".
    out += fmt::format("{:<8} {}: {}\n", s, f.item, f.detail);
    if (!f.fix.empty()) out += fmt::format("         fix: {}\n", f.fix);
  }
  return out;
}

}  // namespace cloistra::doctor
