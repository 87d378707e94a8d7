// Test and benchmark helpers for child processes: one started with given
// arguments, environment and standard streams, one forked to hold
// something (a lock, say) until it is killed, and whether a process runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cloistra::testutil {

struct SpawnOptions {
  SpawnOptions(std::string out = "", std::string err = "") : out(std::move(out)), err(std::move(err)) {}
  // Files standard output and error are written to, made afresh (mode
  // 0600) unless they are devices; the parent's own streams when empty.
  std::string out, err;
  // A process group of its own, so that a signal to -pid reaches everything
  // the child starts.
  bool ownGroup = false;
  // The working directory; the parent's when empty.
  std::string dir;
};

// Starts `args` with exactly the environment `env`: the child's pid, or the
// error number posix_spawn gave.
inline std::expected<pid_t, int> SpawnWith(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                           const SpawnOptions& o = {}) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!o.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!o.err.empty()) posix_spawn_file_actions_addopen(&fa, 2, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (o.ownGroup) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// A forked child that runs `hold`, tells whether it succeeded and then
// waits to be killed with SIGKILL (by Kill, or when dropped): whatever it
// holds is let go only the way a killed process lets go of it.
class ForkedHolder {
 public:
  explicit ForkedHolder(const std::function<bool()>& hold) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      char ok = hold() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~ForkedHolder() { Kill(); }
  ForkedHolder(const ForkedHolder&) = delete;
  ForkedHolder& operator=(const ForkedHolder&) = delete;

  bool Held() const { return held_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// A live process: a zombie has ended, whoever is yet to reap it (an orphan's
// zombie waits for the host's init).
inline bool ProcessRuns(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace cloistra::testutil
