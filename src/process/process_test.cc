#include "process/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cloistra::process {
namespace {

pid_t spawn(std::vector<std::string> argv, int stdoutFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(err, 0);
  return pid;
}

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once the process behind `pidfd` has exited, waiting at most 10 s.
bool exits(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// No child of ours is left under `pid`: it was reaped.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A stand-in for `bwrap`: a shell that starts a long sleep as the
// "container's first process", reports its PID, and waits.
struct Container {
  pid_t bwrap = 0;
  pid_t init = 0;
};

Container startContainer() {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  Container c;
  c.bwrap = spawn({"sh", "-c", "sleep 60 & echo $!; wait"}, p[1]);
  ::close(p[1]);
  char buf[32] = {};
  EXPECT_GT(::read(p[0], buf, sizeof buf - 1), 0);
  ::close(p[0]);
  c.init = static_cast<pid_t>(std::stoi(buf));
  return c;
}

TEST(Process, KillWithoutInitKillsAndReapsBwrapAndRunsHooksInOrder) {
  pid_t pid = spawn({"sleep", "60"});
  Process p(pid);
  EXPECT_TRUE(p.Running());
  std::vector<int> ran;
  p.AddTermHook([&] { ran.push_back(1); });
  p.AddTermHook([&] { ran.push_back(2); });
  p.Kill();
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.Pid(), 0);
  EXPECT_FALSE(p.Running());
  EXPECT_FALSE(p.WaitStatus());  // ended by us, not on its own

  // Again: nothing left to stop, no hook runs twice, a late hook runs now.
  p.AddTermHook([&] { ran.push_back(3); });
  p.Kill();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // Wait after Kill returns at once and runs nothing.
  p.AddTermHook([&] { ran.push_back(4); });
  EXPECT_TRUE(p.Wait());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Process, KillTakesTheFirstProcessWithIt) {
  Container c = startContainer();
  int initFd = pidfdOf(c.init);
  ASSERT_GE(initFd, 0);
  Process p(c.bwrap);
  p.SetInitPid(c.init);
  EXPECT_EQ(p.InitPid(), c.init);
  p.Kill();
  EXPECT_TRUE(exits(initFd));
  EXPECT_TRUE(reaped(c.bwrap));
  EXPECT_EQ(p.InitPid(), 0);
  ::close(initFd);
}

TEST(Process, WaitReapsAnExitedBwrapAndRunsHooksOnce) {
  pid_t pid = spawn({"sh", "-c", "exit 3"});
  Process p(pid);
  int hooks = 0;
  std::optional<int> seenByHook;
  p.AddTermHook([&] {
    ++hooks;
    seenByHook = p.WaitStatus();
  });
  EXPECT_FALSE(p.WaitStatus());
  EXPECT_TRUE(p.Wait());
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(hooks, 1);
  // The hooks already know how the container ended.
  ASSERT_TRUE(seenByHook);
  EXPECT_TRUE(WIFEXITED(*seenByHook) && WEXITSTATUS(*seenByHook) == 3);
  EXPECT_FALSE(p.Running());
  EXPECT_TRUE(p.Wait());
  p.Kill();
  EXPECT_EQ(hooks, 1);
}

TEST(Process, RunningReapsOnceExitedAndWaitThenEnds) {
  pid_t pid = spawn({"true"});
  Process p(pid);
  int hooks = 0;
  p.AddTermHook([&] { ++hooks; });
  // Running never blocks: poll it until the child has gone.
  for (int i = 0; i < 1000 && p.Running(); ++i) ::usleep(10000);
  EXPECT_TRUE(reaped(pid));
  ASSERT_TRUE(p.WaitStatus());
  EXPECT_TRUE(WIFEXITED(*p.WaitStatus()) && WEXITSTATUS(*p.WaitStatus()) == 0);
  EXPECT_FALSE(p.Running());
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(hooks, 0);
  EXPECT_TRUE(p.Wait());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(p.Pid(), 0);
}

TEST(Process, KillFromAnotherThreadReleasesABlockedWait) {
  for (int round = 0; round < 20; ++round) {
    Container c = startContainer();
    Process p(c.bwrap);
    p.SetInitPid(c.init);
    std::atomic<int> hooks = 0;
    std::atomic<std::thread::id> hookThread;
    p.AddTermHook([&] {
      ++hooks;
      hookThread = std::this_thread::get_id();
    });
    std::atomic<bool> waited = false;
    std::thread waiter([&] {
      EXPECT_TRUE(p.Wait());
      waited = true;
    });
    if (round % 2 == 0) ::usleep(1000);  // let the waiter block on some rounds
    p.Kill();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(reaped(c.bwrap));
  }
}

TEST(Process, DroppingAHeldContainerKillsItWithoutHooks) {
  Container c = startContainer();
  int initFd = pidfdOf(c.init);
  ASSERT_GE(initFd, 0);
  bool hookRan = false;
  {
    Process p(c.bwrap);
    p.SetInitPid(c.init);
    p.AddTermHook([&] { hookRan = true; });
  }
  EXPECT_TRUE(exits(initFd));
  EXPECT_TRUE(reaped(c.bwrap));
  EXPECT_FALSE(hookRan);
  ::close(initFd);
}

TEST(Process, FirstProcessAlreadyGoneIsNotSignalled) {
  pid_t gone = spawn({"true"});
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  pid_t pid = spawn({"sleep", "60"});
  Process p(pid);
  p.SetInitPid(gone);
  p.Kill();
  EXPECT_TRUE(reaped(pid));
}

TEST(ProcessDeathTest, SetInitPidMisuseStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // A child that ends at once: a lingering one would hold the death
        // test's output open.
        Process p(spawn({"true"}));
        p.SetInitPid(::getpid());
        p.SetInitPid(::getpid());
      },
      "process: SetInitPid called when already set");
  EXPECT_DEATH(
      {
        Process p(spawn({"true"}));
        p.SetInitPid(0);
      },
      "process: SetInitPid on invalid process:");
}

}  // namespace
}  // namespace cloistra::process
