#include "sandbox/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "core/chan.h"
#include "sandbox/fdio.h"

namespace cloistra::sandbox {
namespace {

// The ruleset attribute as of Landlock ABI 6; older system headers lack
// the scopes.
struct landlockRulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
constexpr uint64_t kScopeAbstractUnixSocket = 1u << 0;
constexpr uint64_t kScopeSignal = 1u << 1;
constexpr unsigned kCreateRulesetVersion = 1u << 0;

struct Job {
  const SpawnSpec* spec;
  Chan<Result<pid_t>> reply{1};
};

[[noreturn]] void childFail(int errFd, int err) {
  (void)!::write(errFd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the vforked child, on the parent's memory: only system calls,
// no allocation, no return.
// `src` lists the descriptors that become 0, 1, 2, 3, ...; `moved` has room
// for as many.
[[noreturn]] void child(const SpawnSpec& s, char* const* argv, const std::vector<int>& src, int* moved, int errFd,
                        pid_t parent) {
  // Dispositions first: the spawner thread blocks every signal, so no
  // launcher handler can run here (on the launcher's memory) before they
  // are reset. The launcher ignores SIGPIPE; a container must not inherit it.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) childFail(errFd, errno);
  if (s.pdeathSig != 0) {
    if (::prctl(PR_SET_PDEATHSIG, s.pdeathSig) != 0) childFail(errFd, errno);
    // The launcher died between fork and prctl: nobody would send it.
    if (::getppid() != parent) ::_exit(127);
  }
  if (s.landlockScope) {
    // Nothing of the file system or network is handled: the container's
    // mounts and namespaces confine those. Only the two scopes.
    landlockRulesetAttr attr{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail(errFd, errno);
    long rs = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (rs < 0) childFail(errFd, errno);
    if (::syscall(SYS_landlock_restrict_self, int(rs), 0) != 0) childFail(errFd, errno);
    ::close(int(rs));
  }
  // Move every source above the target range first, so that a source whose
  // number lies in the range is not overwritten before it is used.
  int n = int(src.size());
  int top = n;
  int errTop = ::fcntl(errFd, F_DUPFD_CLOEXEC, top);
  if (errTop < 0) childFail(errFd, errno);
  errFd = errTop;
  for (int i = 0; i < n; ++i) {
    moved[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, top);
    if (moved[i] < 0) childFail(errFd, errno);
  }
  for (int i = 0; i < n; ++i) {
    if (::dup2(moved[i], i) < 0) childFail(errFd, errno);
  }
  // Everything above the range goes at the exec, the launcher's other
  // descriptors with it; errFd must survive until then.
  if (::close_range(unsigned(n), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = n; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  char* empty[] = {nullptr};
  ::execve(s.path.c_str(), argv, empty);
  childFail(errFd, errno);
}

Result<pid_t> spawnHere(const SpawnSpec& s) {
  std::vector<char*> argv;
  for (const std::string& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd) return Fail(ErrnoError("open /dev/null"));
  auto errPipe = TRY(MakePipe());
  // Everything the child needs is allocated here: after vfork it may not.
  std::vector<int> src;
  for (int fd : {s.stdinFd, s.stdoutFd, s.stderrFd}) src.push_back(fd < 0 ? nullFd.get() : fd);
  src.insert(src.end(), s.inherit.begin(), s.inherit.end());
  std::vector<int> moved(src.size());
  pid_t parent = ::getpid();
  // vfork: no copy of the launcher's page tables (the browser's launcher
  // is large), and the child only makes system calls on its own frame
  // until it execs or exits.
  pid_t pid = ::vfork();
  if (pid < 0) return Fail(ErrnoError("vfork"));
  if (pid == 0) child(s, argv.data(), src, moved.data(), errPipe.second.get(), parent);
  errPipe.second.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(errPipe.first.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof err) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoError(fmt::format("exec {}", s.path), err));
  }
  return pid;
}

Chan<std::shared_ptr<Job>>& jobs() {
  static Chan<std::shared_ptr<Job>>* q = [] {
    auto* c = new Chan<std::shared_ptr<Job>>(0);
    std::thread([c] {
      // Signals are for the launcher's own threads; this one only forks.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      while (auto job = c->Recv()) (*job)->reply.TrySend(spawnHere(*(*job)->spec));
    }).detach();
    return c;
  }();
  return *q;
}

}  // namespace

int landlockAbi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : int(v);
}

Result<pid_t> Spawn(const SpawnSpec& spec) {
  auto job = std::make_shared<Job>();
  job->spec = &spec;
  if (!jobs().Send(job)) return Fail(Error("sandbox: spawner stopped"));
  auto r = job->reply.Recv();
  if (!r) return Fail(Error("sandbox: spawner stopped"));
  return std::move(*r);
}

}  // namespace cloistra::sandbox
