#include "launcher/common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/text.h"
#include "launcher/install.h"
#include "launcher/rlimit.h"
#include "launcher/tables.h"

namespace cloistra::ui {

void lockFile::unlock() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::unique_ptr<lockFile>> newLockFile(const std::string& runtimeDir) {
  std::string path = JoinPath(runtimeDir, "lock");
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  // The lock lives as long as this open file, so a holder that dies, even by
  // SIGKILL, frees it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Error("`cloistra` is already running"));
    return Fail(ErrnoError("flock " + path, err));
  }
  return std::make_unique<lockFile>(fd);
}

Common::~Common() {
  if (logFile_ >= 0) ::close(logFile_);
}

void Common::usage() const {
  std::string prog = args_.empty() ? "cloistra" : args_[0];
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  std::string text = "Usage: " + prog + " [OPTION]... [COMMAND]\n";
  text += "\n Options:\n\n";
  text += flags_.Defaults();
  text += "\n";
  text += "\n Commands:\n\n";
  text += "   install\tForce (re)installation.\n";
  text += "   config\tForce (re)configuration.\n";
  text += "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(255);
}

void Common::registerOptions(FlagSet& fs, Options& o) {
  fs.Bool("debug", &o.debug, "Enable debug logging.");
  fs.Bool("advanced", &o.advanced, "Show advanced config options.");
  fs.Bool("version", &o.version, "Print the version and exit.");
  fs.Bool("q", &o.quiet, "Suppress logging to console.");
  fs.String("l", &o.logPath, "Specify a log file.");
}

Status Common::Init() {
  registerOptions(flags_, opts_);

  // A version query must leave no trace on disk, so it does not load (and
  // thereby create) the configuration. The real parse happens in Run.
  {
    FlagSet probe;
    Options o;
    registerOptions(probe, o);
    probe.Bool("h", &o.help, "");
    if (probe.Parse(std::vector<std::string>(args_.begin() + (args_.empty() ? 0 : 1), args_.end())).ok && o.version)
      return {};
  }

  const StartupTables& t = Tables();
  Cfg = TRY(config::New(t.Version + "-" + t.Revision));
  Manif = TRY(config::LoadManifest(*Cfg));
  Cfg->Sanitize();
  if (Manif) {
    TRY(Manif->Sync());
    if (Cfg->ConfigVersionChanged) {
      if (DirExists(JoinPath(Cfg->BundleInstallDir, "Browser/defaults/pref"))) {
        // A new launcher may bring new overrides.
        TRY(writeAutoconfig(*Cfg));
      } else {
        // The bundle the manifest describes is gone or broken: it can
        // take no overrides and could not run. Dropping the manifest asks
        // for an installation instead of failing every start.
        log::Printf("ui: installed bundle at {} is incomplete, forgetting it", Cfg->BundleInstallDir);
        Manif->Purge();
        Manif.reset();
      }
    }
  }
  if (Manif) {
    if (Manif->Channel == "hardened") {
      ForceInstall = true;
      WasHardened = true;
    }
  }
  return Cfg->Sync();
}

Status Common::Run() {
  flags_.Bool("h", &opts_.help, "Print usage and esit.");
  std::vector<std::string> rest(args_.begin() + (args_.empty() ? 0 : 1), args_.end());
  FlagSet::Outcome o = flags_.Parse(rest);
  if (!o.ok) {
    if (!o.help) std::fprintf(stderr, "%s\n", o.complaint.c_str());
    usage();
  }
  if (opts_.help) usage();
  log::SetDebug(opts_.debug);
  AdvancedConfig = opts_.advanced;
  PrintVersion = opts_.version;

  for (const std::string& cmd : o.rest) {
    std::string lower = AsciiLower(cmd);
    if (lower == "install") {
      ForceInstall = true;
    } else if (lower == "config") {
      ForceConfig = true;
    } else {
      usage();
    }
  }

  if (PrintVersion) {
    const StartupTables& t = Tables();
    std::printf("cloistra %s (%s)\n", t.Version.c_str(), t.Revision.c_str());
    std::fflush(stdout);
    return {};
  }
  if (!Cfg) return Fail(Error("configuration not loaded"));

  if (!DirExists(Cfg->UserDataDir)) {
    if (Manif) {
      Manif->Purge();
      Manif.reset();
    }
    TRY(MkdirAll(Cfg->UserDataDir, 0700));
  }
  if (!DirExists(Cfg->RuntimeDir)) TRY(MkdirAll(Cfg->RuntimeDir, 0700));

  std::vector<int> outputs;
  if (!opts_.logPath.empty()) {
    logFile_ = ::open(opts_.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (logFile_ < 0) {
      Error e = ErrnoError("open " + opts_.logPath);
      std::printf("Failed to open log file '%s': %s", opts_.logPath.c_str(), e.What().c_str());
      std::fflush(stdout);
    } else {
      outputs.push_back(logFile_);
    }
  }
  if (!opts_.quiet) outputs.push_back(STDOUT_FILENO);
  log::SetOutputs(std::move(outputs));

  TRY(SetSensibleRlimits());
  lock_ = TRY(newLockFile(Cfg->RuntimeDir));
  // Holding the lock, no other instance can be writing the two files.
  Cfg->RemoveStaleTemporaries();
  return {};
}

Common::workScope::workScope(Common& c, async::Async& task) : c_(c) {
  std::lock_guard l(c_.workMu_);
  if (c_.terminating_) {
    late_ = true;
    task.RequestCancel();
    return;
  }
  c_.work_ = &task;
}

Common::workScope::~workScope() {
  if (late_) return;
  {
    std::lock_guard l(c_.workMu_);
    c_.work_ = nullptr;
  }
  c_.workEnded_.notify_all();
}

void Common::Term() {
  // The workflow holds the daemon handle and writes the configuration while
  // it runs; both are taken down only once it has let go of them, and under
  // the lock, so that none begins meanwhile.
  std::unique_lock l(workMu_);
  terminating_ = true;
  if (work_ != nullptr) work_->RequestCancel();
  if (!workEnded_.wait_for(l, kTermWait, [this] { return work_ == nullptr; })) {
    log::Print("exit: the running task did not stop; the daemon ends with the launcher");
    return;
  }
  if (Cfg) (void)Cfg->Sync();
  if (vesk) {
    vesk->Shutdown();
    vesk.reset();
  }
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

bool Common::OnlyPrints() const {
  FlagSet probe;
  Options o;
  registerOptions(probe, o);
  probe.Bool("h", &o.help, "");
  FlagSet::Outcome out = probe.Parse(std::vector<std::string>(args_.begin() + (args_.empty() ? 0 : 1), args_.end()));
  if (!out.ok || o.help || o.version) return true;
  for (const std::string& cmd : out.rest) {
    std::string lower = AsciiLower(cmd);
    if (lower != "install" && lower != "config") return true;
  }
  return false;
}

bool Common::NeedsInstall() const {
  if (!Manif) return true;
  return Manif->Architecture != Cfg->Architecture || Manif->Channel != Cfg->Channel || Manif->Locale != Cfg->Locale;
}

}  // namespace cloistra::ui
