// End-to-end helper: a child process whose standard output is read line by
// line, with a time limit on each wait, and whose standard error goes to a
// file. A child still running when dropped gets SIGTERM, and SIGKILL when
// that does not end it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/chan.h"
#include "core/fd.h"
#include "core/fsutil.h"

extern char** environ;

namespace cloistra::e2e {

class Child {
 public:
  // Runs `args` with this process's environment.
  Child(std::vector<std::string> args, std::string errFile) : errFile_(std::move(errFile)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out_ = UniqueFd(p[0]);
  }
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), buffered_(std::move(o.buffered_)),
        errFile_(std::move(o.errFile_)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!Exited(std::chrono::seconds(20))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  // Valid while the child has not been waited for.
  pid_t Pid() const { return pid_; }

  // The next line of standard output within `limit`; nothing at its end or
  // when the time is up.
  std::optional<std::string> Line(Clock::duration limit = std::chrono::seconds(60)) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
        std::string l = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd pfd{out_.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Lines until one starting with `prefix`, which is returned.
  std::optional<std::string> LineStarting(const std::string& prefix,
                                          Clock::duration limit = std::chrono::seconds(60)) {
    auto end = Clock::now() + limit;
    while (auto l = Line(end - Clock::now())) {
      if (l->starts_with(prefix)) return l;
    }
    return std::nullopt;
  }

  // The rest of standard output, each wait for more bounded by `limit`.
  std::string Rest(Clock::duration limit) {
    std::string out;
    while (auto l = Line(limit)) out += *l + "\n";
    return out;
  }

  std::string Err() const { return ReadFile(errFile_).value_or(""); }

  // The wait status once the child has ended within `limit`, or nothing.
  std::optional<int> Exited(Clock::duration limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return st;
      }
    }
    return std::nullopt;
  }

  // `sig` (0 for none), then Exited.
  std::optional<int> Stop(int sig, Clock::duration limit = std::chrono::seconds(20)) {
    if (sig != 0) ::kill(pid_, sig);
    return Exited(limit);
  }

  // The wait status, however long the child takes.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  std::string buffered_;
  std::string errFile_;
};

// True when the wait status is a normal exit with `code`.
inline bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace cloistra::e2e
