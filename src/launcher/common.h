// The driver record every workflow and the front end share: configuration,
// manifest, the single-instance lock, the log outputs and the run's flags.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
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

  // Registers the options, loads configuration and manifest.
  Status Init();
  // Parses the command line, creates the directories, sets up the log,
  // lowers the resource limits and takes the lock. With -version it prints
  // the version and returns at once.
  Status Run();
  // Saves the configuration, shuts the daemon down and releases the lock.
  // The browser container is left alone.
  void Term();
  // No manifest, or one that differs from the configuration's choice.
  bool NeedsInstall() const;

  // Prints the usage text to standard error and exits with status 255.
  [[noreturn]] void usage() const;

 private:
  // What the options set; AdvancedConfig and PrintVersion are copied out
  // once the command line is parsed.
  struct Options {
    bool debug = false, advanced = false, version = false, quiet = false, help = false;
    std::string logPath;  // -l
  };
  static void registerOptions(FlagSet& fs, Options& o);

  FlagSet flags_;
  Options opts_;
  std::vector<std::string> args_;
  std::unique_ptr<lockFile> lock_;
  int logFile_ = -1;
};

}  // namespace cloistra::ui
