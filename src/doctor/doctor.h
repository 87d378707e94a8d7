// What the launcher needs of the host, checked one item at a time, with the
// fix for each problem. Probing the host and judging what was found are two
// steps: `Probe` reads the system, `Diagnose` is a pure function of what it
// read, so every verdict and fix text is tested without changing the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloistra::doctor {

// What `Probe` found. An empty optional means "could not be read" (the
// setting does not exist on this kernel, or the file is unreadable).
struct HostFacts {
  bool root = false;
  // /proc/sys values, trimmed.
  std::optional<std::string> unprivilegedUsernsClone;      // kernel.unprivileged_userns_clone
  std::optional<std::string> apparmorRestrictUserns;       // kernel.apparmor_restrict_unprivileged_userns
  std::optional<std::string> maxUserNamespaces;            // user.max_user_namespaces
  // A child of this process could create a user namespace, and the error
  // text when it could not.
  bool usernsWorks = false;
  int usernsErrno = 0;
  std::string usernsError;

  bool bwrapFound = false;
  std::string bwrapPath;
  std::string bwrapVersionOutput;  // what `bwrap --version` printed
  std::string bwrapError;          // why it could not be run

  bool seccompFilter = false;  // the kernel takes seccomp filter programs
  int landlockAbi = 0;         // 0: no Landlock

  std::string display;  // DISPLAY
  std::string displaySocket;
  bool displaySocketConnects = false;
  std::string displayError;

  std::string runtimeDir;  // XDG_RUNTIME_DIR
  bool runtimeDirUsable = false;
  std::string runtimeDirError;

  bool audioEnabled = false;
  std::string pulseSocket;
  bool pulseSocketConnects = false;
  std::string pulseError;

  std::string dataDir;
  std::optional<std::uint64_t> freeBytes;  // at the nearest existing ancestor of dataDir
};

// Where `Probe` looks; tests point the sysctl root at a tree of their own.
struct ProbeOptions {
  std::string sysctlRoot = "/proc/sys";
  std::string bwrapPath = "/usr/bin/bwrap";
  bool audioEnabled = false;
  std::string dataDir;  // the launcher's data directory (the bundle's home)
};

HostFacts Probe(const ProbeOptions& opts);

enum class Severity { ok, warning, problem };

struct Finding {
  std::string item;    // short name: "user namespaces", "bubblewrap", ...
  Severity severity;
  std::string detail;  // what was found
  std::string fix;     // how to mend it; empty when nothing is to be done
};

// Space a bundle needs once unpacked, with room for an update beside it.
inline constexpr std::uint64_t kBundleSpace = 1024ull * 1024 * 1024;

std::vector<Finding> Diagnose(const HostFacts& facts);

// The findings that keep a container from starting (user namespaces,
// bubblewrap, seccomp), as text to add to a container's start-up error; empty
// when none of them is a problem.
std::string ContainerHints(const std::vector<Finding>& findings);

// Probe + Diagnose + ContainerHints for the running host.
std::string ContainerHintsForHost();

// One line per finding, "ok", "warning" or "problem", then the item and what
// was found, with the fix on the next line.
std::string Render(const std::vector<Finding>& findings);

}  // namespace cloistra::doctor
