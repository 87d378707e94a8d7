#include "process/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"

namespace cloistra::process {
namespace {

// waitid's selector for a pidfd (Linux 5.4); glibc's idtype_t lacks it.
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);

[[noreturn]] void internalError(const std::string& text) {
  log::Print(text);
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  std::abort();
}

// Through syscall(2): the C library's header for these lacks C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void sendKill(pid_t pid, int fd) {
  if (fd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  } else {
    (void)::kill(pid, SIGKILL);
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps `pid`, blocking unless WNOHANG is given; true once it is reaped or is
// no longer our child to reap.
bool reap(pid_t pid, int options, std::optional<int>* status = nullptr) {
  for (;;) {
    int st = 0;
    pid_t r = ::wait4(pid, &st, options, nullptr);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

// Blocks until the child has exited, without reaping it, so that the lock
// is not held while waiting and the PID stays reserved until the reap.
void waitExited(pid_t pid, int fd) {
  siginfo_t info;
  for (;;) {
    int r = fd >= 0 ? ::waitid(kPidfdIdType, static_cast<id_t>(fd), &info, WEXITED | WNOWAIT)
                    : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    if (r == 0) return;
    if (errno == EINTR) continue;
    // A kernel with pidfd_open but without waitid on pidfds.
    if (errno == EINVAL && fd >= 0) {
      fd = -1;
      continue;
    }
    return;  // ECHILD: reaped already
  }
}

}  // namespace

Process::Process(pid_t bwrapPid) : cmdPid_(bwrapPid) {
  if (bwrapPid <= 0) internalError(fmt::format("process: invalid bwrap PID {}", bwrapPid));
  cmdFd_ = openPidfd(bwrapPid);
}

Process::~Process() {
  std::lock_guard lock(mu_);
  killLocked();
  closeFd(cmdFd_);
}

void Process::killLocked() {
  if (initPid_ != 0) {
    // The kernel takes every other process of the PID namespace with it,
    // and the init counts as ended only once they all have: waiting for
    // that means nothing of the container outlives Kill (a daemon being
    // killed could still make its socket after its owner removed it).
    if (!initGone_) {
      sendKill(initPid_, initFd_);
      if (initFd_ >= 0) {
        pollfd p{initFd_, POLLIN, 0};
        while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
        }
      }
    }
    closeFd(initFd_);
    initPid_ = 0;
  }
  if (cmdPid_ != 0 && !reaped_) {
    sendKill(cmdPid_, cmdFd_);
    reaped_ = reap(cmdPid_, 0);
  }
}

void Process::AddTermHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  termHooks_.push_back(std::move(hook));
}

std::vector<std::function<void()>> Process::endLocked() {
  cmdPid_ = 0;
  reaped_ = false;
  std::vector<std::function<void()>> hooks;
  hooks.swap(termHooks_);
  return hooks;
}

void Process::Kill() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    killLocked();
    hooks = endLocked();
  }
  // Outside the lock: a hook may use this handle.
  for (auto& h : hooks) h();
}

Status Process::Wait() {
  std::vector<std::function<void()>> hooks;
  for (;;) {
    pid_t pid;
    int fd;
    {
      std::lock_guard lock(mu_);
      // Ended by a Kill or Wait elsewhere, which ran the hooks.
      if (cmdPid_ == 0) return {};
      if (!reaped_ && reap(cmdPid_, WNOHANG, &waitStatus_)) reaped_ = true;
      if (reaped_) {
        hooks = endLocked();
        break;
      }
      pid = cmdPid_;
      fd = cmdFd_;
    }
    waitExited(pid, fd);
  }
  for (auto& h : hooks) h();
  return {};
}

bool Process::Running() {
  std::lock_guard lock(mu_);
  if (cmdPid_ == 0 || reaped_) return false;
  if (!reap(cmdPid_, WNOHANG, &waitStatus_)) return true;
  reaped_ = true;
  return false;
}

std::optional<int> Process::WaitStatus() const {
  std::lock_guard lock(mu_);
  return waitStatus_;
}

void Process::SetInitPid(pid_t pid) {
  std::lock_guard lock(mu_);
  if (initRecorded_) internalError("process: SetInitPid called when already set");
  if (pid <= 0) internalError(fmt::format("process: SetInitPid on invalid process:invalid PID {}", pid));
  int fd = openPidfd(pid);
  // A container whose program ended at once may be gone before `bwrap`'s
  // report is read; there is then nothing left to kill.
  initGone_ = fd < 0 && errno == ESRCH;
  initFd_ = fd;
  initPid_ = pid;
  initRecorded_ = true;
}

pid_t Process::Pid() const {
  std::lock_guard lock(mu_);
  return cmdPid_;
}

pid_t Process::InitPid() const {
  std::lock_guard lock(mu_);
  return initPid_;
}

}  // namespace cloistra::process
