// The driver record every workflow and the front end share: configuration,
// manifest, the single-instance lock, the log outputs and the run's flags.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "config/config.h"
#include "core/error.h"
#include "download/client.h"
#include "installer/metadata.h"
#include "process/process.h"
#include "launcher/flags.h"
#include "vesk/vesk.h"

namespace cloistra::ui {

// The interface the process entry knows the front end by.
class UI {
 public:
  virtual ~UI() = default;
  // The whole interactive run; returns when the user is done or the browser ended.
  virtual Status Run() = 0;
  // Releases what the run holds; safe while Run still executes on another thread.
  virtual void Term() = 0;
};

// Holds the single-instance lock while it is open.
class lockFile {
 public:
  explicit lockFile(int fd) : fd_(fd) {}
  ~lockFile() { unlock(); }
  lockFile(const lockFile&) = delete;
  lockFile& operator=(const lockFile&) = delete;
  void unlock();

 private:
  int fd_;
};

// Takes the exclusive lock on "lock" in `runtimeDir`; a held lock gives
// "`cloistra` is already running".
Result<std::unique_ptr<lockFile>> newLockFile(const std::string& runtimeDir);

class Common {
 public:
  // `args` is the whole command line, program name first.
  explicit Common(std::vector<std::string> args) : args_(std::move(args)) {}
  virtual ~Common();

  std::unique_ptr<config::Config> Cfg;
  std::unique_ptr<config::Manifest> Manif;
  std::shared_ptr<process::Process> Sandbox;  // the running browser container
  std::unique_ptr<vesk::Vesk> vesk;           // the running or attached daemon
  bool ForceInstall = false;
  bool ForceConfig = false;
  bool NoKillVesk = false;
  bool AdvancedConfig = false;
  bool PrintVersion = false;
  bool WasHardened = false;
  // An update the background check found, applied by the next launch.
  std::optional<installer::UpdateEntry> PendingUpdate;

  // Registers the options, loads configuration and manifest.
  Status Init();
  // Parses the command line, creates the directories, sets up the log,
  // lowers the resource limits and takes the lock. With -version it prints
  // the version and returns at once.
  Status Run();
  // Saves the configuration, shuts the daemon down and releases the lock.
  // The browser container is left alone. A workflow still running on its
  // background task (a signal came mid-launch) is cancelled and waited for
  // first, up to `kTermWait`; one that outlasts that keeps the daemon and
  // the configuration, and the process's exit takes them down.
  void Term();
  static constexpr std::chrono::seconds kTermWait{5};
  // No manifest, or one that differs from the configuration's choice.
  bool NeedsInstall() const;
  // The command line only asks for output (the version, the usage text, or
  // a complaint about itself): Run prints it and ends without a display.
  bool OnlyPrints() const;

  // The launch workflow, as a background task's body: the daemon, the
  // update when `checkUpdate` asks for one, then the browser's container in
  // Sandbox. Leaves the outcome in task.Err (a failure never leaves a daemon
  // handle behind) and posts Done.
  void DoLaunch(async::Async& task, bool checkUpdate);

  // Prints the usage text to standard error and exits with status 255.
  [[noreturn]] void usage() const;

  // The install workflow, as a background task's body: listing, bundle and
  // signature downloaded (through the system daemon when one is
  // configured, else directly, TLS pinned either way), the signature
  // checked, the bundle unpacked beside the installed one and swapped in,
  // then a fresh manifest. Leaves the outcome in task.Err, posts Done.
  void DoInstall(async::Async& task);

  // Asks the update service, through the daemon, whether a newer bundle
  // exists. None with task.Err empty: the bundle is current; none with
  // task.Err set: the check failed (LastUpdateCheck is then unchanged).
  std::optional<installer::UpdateEntry> CheckUpdate(async::Async& task);
  // Downloads one update archive through the daemon and checks its size,
  // SHA-512 digest, signature and the version it names against `entry`.
  // None with task.Err set on failure.
  std::optional<std::string> FetchUpdate(async::Async& task, const installer::UpdateEntry& entry,
                                         const installer::Patch& patch);
  // Finds (or takes the pending) update and applies it, the partial
  // archive first unless SkipPartialUpdate, then the complete one; then
  // brings the daemon back. Outcome in task.Err.
  void doUpdate(async::Async& task);

  // Makes sure a usable daemon handle exists: reused, attached to the
  // system daemon, or started in its container and bootstrapped. For an
  // installation without a system daemon none is needed. The error is also
  // left in task.Err; a failure never leaves a handle behind.
  Status launchVesk(async::Async& task, bool forInstall);
  // The way through the daemon for the launcher's own downloads: its SOCKS
  // listener under the launcher's own credentials, which the download
  // client connects through; vesk::ErrVeskNotRunning without a handle.
  Result<download::SocksProxy> getVeskDialFunc();

 private:
  // What the options set; AdvancedConfig and PrintVersion are copied out
  // once the command line is parsed.
  struct Options {
    bool debug = false, advanced = false, version = false, quiet = false, help = false;
    std::string logPath;  // -l
  };
  static void registerOptions(FlagSet& fs, Options& o);

  // Marks `task` as the running workflow from construction to destruction,
  // which comes before the workflow posts Done, so Term never touches a
  // task that is gone. A workflow that begins once Term has begun waits
  // until Term is done and then must end at once, as cancelled: Term has
  // taken down, or is taking down, what it would use.
  class workScope {
   public:
    workScope(Common& c, async::Async& task);
    ~workScope();
    workScope(const workScope&) = delete;
    workScope& operator=(const workScope&) = delete;
    bool late() const { return late_; }

   private:
    Common& c_;
    bool late_ = false;
  };

  // The two workflows' bodies, all but the Done they end with.
  void launchSteps(async::Async& task, bool checkUpdate);
  void installSteps(async::Async& task);

  std::mutex workMu_;
  std::condition_variable workEnded_;
  async::Async* work_ = nullptr;
  bool terminating_ = false;

  FlagSet flags_;
  Options opts_;
  std::vector<std::string> args_;
  std::unique_ptr<lockFile> lock_;
  int logFile_ = -1;
};

}  // namespace cloistra::ui
