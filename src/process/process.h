// The handle on one running container: the `bwrap` child the launcher
// started and, once `bwrap` has reported it, the container's first process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace cloistra::process {

// Process watches and stops one container. Every operation may be called
// from any thread: a Wait blocked on one thread returns once another thread's
// Kill has ended the container, `bwrap` is reaped exactly once and the
// termination hooks run exactly once, on the thread whose Kill or Wait ended
// the container. Not copyable or movable; share it by pointer.
class Process {
 public:
  // Takes charge of `bwrapPid`, a direct child of this process that nobody
  // else reaps.
  explicit Process(pid_t bwrapPid);
  // A container still held is killed and reaped, so dropping a handle never
  // leaves `bwrap` or a zombie behind; the termination hooks are not run,
  // since what they would close may already be gone.
  ~Process();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Appends work to do once the container is gone. A hook must not block on
  // the thread that waits for this container.
  void AddTermHook(std::function<void()> hook);

  // Stops the container at once: SIGKILL to its first process (which takes
  // the whole PID namespace with it) and to `bwrap`, which is then reaped.
  // Runs the pending termination hooks on every call.
  void Kill();

  // Blocks until `bwrap` has exited and reaps it, then runs the pending
  // termination hooks. Always succeeds: the exit status is not reported.
  // Returns at once, running nothing, when the container was already ended.
  Status Wait();

  // True while `bwrap` has not exited; never blocks. Once it reports false
  // it does so on every later call.
  bool Running();

  // Records the container's first process by its PID in this process's PID
  // namespace. Called once per container; a second call or a PID that is
  // not a process number stops the program (a programming error).
  void SetInitPid(pid_t pid);

  // The PIDs held: `bwrap`'s until the container is ended, the first
  // process's until Kill. 0 when not held.
  pid_t Pid() const;
  pid_t InitPid() const;

  // How `bwrap` ended, as wait(2) reports it (bwrap passes on its
  // program's exit status), once it was reaped by Wait or Running; empty
  // before that and when Kill ended the container.
  std::optional<int> WaitStatus() const;

 private:
  // SIGKILL to the first process and to `bwrap`, which is then reaped.
  void killLocked();
  std::vector<std::function<void()>> endLocked();

  mutable std::mutex mu_;
  pid_t cmdPid_ = 0;
  // pidfds, so that no signal or wait can reach a recycled PID; -1 where the
  // kernel gives none and the PID alone must serve. `bwrap`'s stays open
  // until destruction: a Wait may still be blocked on it when another
  // thread ends the container.
  int cmdFd_ = -1;
  bool reaped_ = false;  // `bwrap` reaped (perhaps by Running), handle not yet ended
  std::optional<int> waitStatus_;
  pid_t initPid_ = 0;
  int initFd_ = -1;
  bool initGone_ = false;  // already gone when recorded: nothing to signal
  bool initRecorded_ = false;
  std::vector<std::function<void()>> termHooks_;
};

}  // namespace cloistra::process
