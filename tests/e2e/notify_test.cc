// `cloistra-diag notify` against a real notification server on a private
// session bus: the notification arrives with its button, and a click on it
// comes back as the action's name.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notify/testing/session_bus.h"

namespace cloistra {
namespace {

using ::testing::HasSubstr;

// Runs the notify command as a child process and follows its combined standard output and error
// through one non-blocking pipe. A test calls start, then waitFor for each expected text, and last
// stop, which ends and reaps the process and closes the pipe; no destructor does this. Output
// gathers in text and is never trimmed, so a later wait also matches what was read earlier.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
  // Reads until `want` has appeared or `limit` has passed.
  bool waitFor(const std::string& want, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[512];
    while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      // With nothing to read this returns -1 at once, and the loop sleeps 20 ms before it looks at
      // the deadline again. A result of 0 means the write ends are closed, so waiting longer is
      // pointless.
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, n);
      } else if (n == 0) {
        return text.find(want) != std::string::npos;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return text.find(want) != std::string::npos;
  }
};

Child start(const std::vector<std::string>& args) {
  int p[2];
  // Both pipe ends close on exec, but the copies dup2 makes on 1 and 2 do not inherit that flag
  // and stay open in the program.
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    std::vector<char*> a{const_cast<char*>(CLOISTRA_DIAG), const_cast<char*>("notify")};
    for (const auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    // Reached only if execv fails. _exit avoids running the test process's exit handlers and
    // flushing its copied buffers in the child.
    _exit(127);
  }
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  c.out = p[0];
  return c;
}

// Gives the exit code, or -1 if a signal killed the process. The tests expect 0, so the command
// must handle SIGTERM and exit normally.
int stop(Child& c) {
  ::kill(c.pid, SIGTERM);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  ::close(c.out);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(DiagNotify, PrintsTheActionTheUserChose) {
  if (!notify::testing::HaveTools()) GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbusmock";
  notify::testing::Server s("actions body");
  ASSERT_TRUE(s.ready());
  // The action is given as name:label; the server must receive the two parts separately, and the
  // name alone comes back on a click.
  Child c = start({"Update", "A Vesk Browser update is available.", "--action", "restart:Restart Now"});
  ASSERT_TRUE(c.waitFor("shown\n", std::chrono::seconds(10))) << c.text;
  EXPECT_THAT(c.text, HasSubstr("actions supported: yes"));
  EXPECT_THAT(s.Calls(), HasSubstr("['restart', 'Restart Now']"));
  s.Invoke(1, "restart");
  EXPECT_TRUE(c.waitFor("action: restart\n", std::chrono::seconds(10))) << c.text;
  EXPECT_EQ(stop(c), 0) << c.text;
}

TEST(DiagNotify, WithoutActionsTheButtonIsLeftOut) {
  if (!notify::testing::HaveTools()) GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbusmock";
  // This server does not list "actions", so the same --action argument must be dropped while the
  // notification itself still arrives.
  notify::testing::Server s("body");
  ASSERT_TRUE(s.ready());
  Child c = start({"Update", "body", "--action", "restart:Restart Now"});
  ASSERT_TRUE(c.waitFor("shown\n", std::chrono::seconds(10))) << c.text;
  EXPECT_THAT(c.text, HasSubstr("actions supported: no"));
  std::string calls = s.Calls();
  EXPECT_THAT(calls, HasSubstr("'Update'"));
  EXPECT_THAT(calls, ::testing::Not(HasSubstr("Restart Now")));
  EXPECT_EQ(stop(c), 0) << c.text;
}

}  // namespace
}  // namespace cloistra
