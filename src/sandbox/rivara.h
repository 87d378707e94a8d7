// The container builder: collects bwrap options in call order, then starts
// one container with them. File contents, the option block and the filter
// reach bwrap through inherited pipes, so nothing of a container's private
// configuration is ever written to the host's file system.
//
// Plan, then execute: option operations validate their arguments and record
// the first failure (later operations are then ignored); `plan` renders the
// command line and option block without side effects; `run` starts `bwrap`
// with that plan and waits until the container's first process is known.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "dynlib/dynlib.h"
#include "process/process.h"

namespace cloistra::sandbox {

inline constexpr const char* kBwrapPath = "/usr/bin/bwrap";

// Where a container's output goes. Called from the output-copy task.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Takes a chunk of output; returns the number of bytes taken.
  virtual size_t Write(std::string_view bytes) = 0;
  // Called once when the container's output stream has ended.
  virtual void Ended() {}
};

// Writes each non-empty line of a container's output to the launcher's log
// as "PREFIX: LINE". Pieces are not carried over between calls: a line that
// arrives in two chunks gives two log lines.
class consoleLogger final : public OutputSink {
 public:
  explicit consoleLogger(std::string prefix) : prefix(std::move(prefix)) {}
  size_t Write(std::string_view bytes) override;

  std::string prefix;
};

struct bwrapVersion {
  int maj = 0, min = 0, pl = 0;
  // True when this version is maj.min.pl or newer.
  bool atLeast(int ma, int mi, int p) const;
  std::string String() const;  // "%d.%d.%d"
};

// Parses the output of `bwrap --version` ("bubblewrap 0.8.0\n").
// Errors: "unable to determine bubblewrap version",
// "unable to parse bubblewrap version: %v".
Result<bwrapVersion> parseBwrapVersion(std::string_view output);

// Runs `path --version` with an empty environment and parses its output.
Result<bwrapVersion> getBwrapVersion(const std::string& path);

// The container's process id from bwrap's info record (a JSON object with
// "child-pid").
Result<pid_t> parseBwrapInfo(std::string_view text);

struct unshareOpts {
  bool user = false, ipc = false, pid = false, net = false, uts = false, cgroup = false;
};

// Writes a compiled filter to the descriptor and closes it.
using SeccompFn = std::function<Status(int fd)>;

// The command line and option block `run` hands to bwrap, and the
// descriptors bwrap will see. Pure data, for inspection.
struct bwrapPlan {
  std::vector<std::string> argv;     // bwrapPath "--args" "3" cmd cmdArgs...
  std::vector<std::string> options;  // the option block, one element per option or value
  std::vector<std::string> fileData; // contents for descriptors 4, 5, ...
  int seccompFd = -1;                // -1 when no filter is set
  int infoFd = -1;
};

// The option block as bwrap reads it: every element followed by one zero byte.
std::string encodeOptionBlock(const std::vector<std::string>& options);

// What the builder needs to know of the host, gathered in one step so that
// everything after it (the option operations aside, which check their
// sources as they are added) is a pure function of the plan.
struct hostFacts {
  bool userNs = false;      // "/proc/self/ns/user" exists
  std::string bwrapPath;    // empty: not found
  bwrapVersion version;
  bool usrLib64 = false;    // "/usr/lib64" exists
  unsigned uid = 0, gid = 0;
  // Landlock ABI version of the kernel, 0 without Landlock. From 6 on a
  // domain can scope abstract unix sockets and signals.
  int landlockAbi = 0;
  // Those of kProcCovers that the host's /proc has.
  std::vector<std::string> procCovers;
};

// The parts of /proc that reach the host's kernel rather than the
// container's namespaces; a fresh /proc gets them read-only.
inline constexpr const char* kProcCovers[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};

// Looks for bwrap at `bwrapCandidates`, in order, queries its version and
// records the rest of the facts. Errors: "sandbox: unable to find
// bubblewrap binary", the version query's, "sandbox: bubblewrap appears to
// be older than 0.1.3, you MUST upgrade.".
Result<hostFacts> probeHost(const std::vector<std::string>& bwrapCandidates = {kBwrapPath});

// The Landlock ABI at which a domain can scope abstract unix sockets and
// signals.
inline constexpr int kLandlockScopeAbi = 6;

struct rivara {
  // A builder with the defaults for a host with these facts: a user
  // namespace (and runtime directory "/run/user/1000") where it has them,
  // "/run/user/<uid>" otherwise.
  explicit rivara(hostFacts facts);

  hostFacts host;
  std::string cmd;
  std::vector<std::string> cmdArgs;
  std::string hostname = "amnesia";
  std::string homeDir = "/home/amnesia";
  std::string chdir;
  bool mountProc = true;
  bool fakeProc = false;
  unshareOpts unshare;
  int stdinFd = -1;  // borrowed; -1 means the null device
  // The same sink for both gives one pipe for both streams.
  std::shared_ptr<OutputSink> stdoutSink, stderrSink;
  SeccompFn seccompFn;
  int pdeathSig = 15;
  bool fakeDbus = false;
  bool standardLibs = true;
  // Start bwrap, and with it the whole container, inside a Landlock domain
  // that scopes abstract unix sockets and signals to the container: it can
  // neither reach an abstract socket of the host (an X server's, a session
  // bus's) nor signal a process outside. A kernel without the scopes logs
  // so and the container starts without them.
  bool landlockScope = false;
  std::string runtimeDir;

  // Option operations, recorded in call order. Paths are absolute; a
  // missing mandatory source, a relative path, a zero byte in an argument
  // or a missing asset becomes the builder's failure, reported by err(),
  // plan() and run(); operations after a failure are ignored.
  void bind(const std::string& source, const std::string& dest, bool optional = false);
  void roBind(const std::string& source, const std::string& dest, bool optional = false);
  void file(const std::string& dest, std::string data);
  void assetFile(const std::string& dest, std::string_view name);
  void dir(const std::string& path);
  void symlink(const std::string& target, const std::string& path);
  void tmpfs(const std::string& path);
  void setenv(const std::string& name, const std::string& value);
  // Copies the host tree `source` into a fresh tmpfs at `dest` (the
  // container may change the copy, never the host's files), leaving out the
  // host paths in `excludes` and everything below them. Links, devices,
  // pipes and sockets in the tree are a failure, and so are files that
  // together hold more than kMaxShadowBytes: the copy is held in memory.
  static constexpr std::uint64_t kMaxShadowBytes = std::uint64_t{1} << 30;
  void shadowDir(const std::string& dest, const std::string& source, const std::vector<std::string>& excludes);
  // Binds exactly the libraries that `binaries` need, under /usr/lib, and the
  // dynamic linker under /lib, instead of the host's library directories.
  Status appendLibraries(const dynlib::Cache& cache, const std::vector<std::string>& binaries,
                         const std::vector<std::string>& extraLibs, std::string_view ldLibraryPath,
                         const dynlib::FilterFunc& filter);
  // The same with the closure already resolved (ResolveLibraries) and the
  // dynamic linker found (FindLdSo).
  Status appendResolvedLibraries(const dynlib::LdSo& ld, const dynlib::LibraryMap& libs);

  // The first failure of an option operation, or success.
  Status err() const;

  // The operations added so far, rendered as they stand in the option
  // block (descriptor numbers included), and the contents of their files.
  std::vector<std::string> renderOptions() const;
  std::vector<std::string> renderFiles() const;
  // The number of files declared so far.
  size_t fileCount() const;

  // The plan `run` would execute: a pure render of the builder. Errors: a
  // recorded failure, "sandbox: hostname set, without new UTS namespace".
  Result<bwrapPlan> plan() const;

  // Starts the container and waits (at most 10 seconds) for bwrap to report
  // its first process. A failed start kills whatever was started, so
  // nothing of the container is left behind.
  Result<std::shared_ptr<process::Process>> run();

 private:
  struct bindOp {
    bool readOnly = false;
    std::string source, dest;
  };
  struct fileOp {
    std::string dest, data;
  };
  struct dirOp {
    std::string path;
  };
  struct symlinkOp {
    std::string target, path;
  };
  struct tmpfsOp {
    std::string path;
  };
  struct setenvOp {
    std::string name, value;
  };
  using op = std::variant<bindOp, fileOp, dirOp, symlinkOp, tmpfsOp, setenvOp>;

  bool check(std::initializer_list<std::string_view> values, std::initializer_list<std::string_view> paths);
  void bindCommon(bool readOnly, const char* what, const std::string& source, const std::string& dest,
                  bool optional);
  void renderInto(std::vector<std::string>& options, std::vector<std::string>& files) const;

  std::vector<op> ops_;
  std::optional<Error> failure_;
};

// A builder with the defaults of the host (probeHost).
Result<rivara> newRivara();

// The directories searched for distribution-dependent libraries, in order.
const std::vector<std::string>& distributionDependentLibSearchPath();

// The first of DIR/subDir/name over extraSearch then the standard search
// path that exists and is a 64-bit ELF file; empty when there is none.
std::string findDistributionDependentLibs(const std::vector<std::string>& extraSearch, std::string_view subDir,
                                          std::string_view name);

// The same walk, for the first candidate that is a directory.
std::string findDistributionDependentDir(const std::vector<std::string>& extraSearch, std::string_view subDir,
                                         std::string_view name);

// The mode as type letters and permission characters ("-rwxr-xr-x",
// "Lrwxrwxrwx", "Dcrw-rw-rw-").
std::string modeString(mode_t mode);

}  // namespace cloistra::sandbox
