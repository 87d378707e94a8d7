// The launch workflow's own steps around the daemon and the browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/temphome_testing.h"
#include "core/log.h"
#include "launcher/common.h"

namespace cloistra::ui {
namespace {

// Captures the process log for one test.
class LogCapture {
 public:
  // Nothing drains the pipe until Lines runs, so what a test logs must fit in the pipe's buffer.
  LogCapture() {
    if (::pipe(fds_) != 0) std::abort();
    log::SetOutputs({fds_[1]});
  }
  ~LogCapture() {
    // Detaches the log before its descriptor closes, so later messages do not go to a closed or
    // reused number.
    log::SetOutputs({});
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The messages logged so far, without their time stamps.
  std::vector<std::string> Lines() {
    // The write end has to be closed before reading, or read would block instead of reporting end
    // of file. Capture ends here, so call this once, after the last message of interest.
    log::SetOutputs({});
    ::close(fds_[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    // Cuts the 20-character time stamp off each line; text without a final newline is dropped.
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(all.substr(at + 20, nl - at - 20));
    // Keeps the destructor from closing a descriptor number that may have been reused since.
    fds_[1] = -1;
    return out;
  }

 private:
  int fds_[2];
};

// TempHome has no installed bundle, so NeedsInstall stops the launch before any progress text,
// daemon or browser.
TEST(DoLaunch, WithoutAMatchingBundleFailsBeforeTheDaemonAndPostsDoneOnce) {
  config::TempHome home;
  Common c({"cloistra"});
  ASSERT_TRUE(c.Init());
  for (bool cancelWaiting : {false, true}) {
    SCOPED_TRACE(cancelWaiting ? "with a cancel request waiting" : "plain");
    async::Async task;
    std::vector<std::string> texts;
    task.UpdateProgress = [&](const std::string& t) { texts.push_back(t); };
    // A stale error must be cleared by the run, not reported as its result.
    task.Err = Error("left from an earlier run");
    if (cancelWaiting) (void)task.Cancel.TrySend(true);
    LogCapture logged;
    c.DoLaunch(task, true);
    ASSERT_TRUE(task.Err);
    EXPECT_EQ(task.Err->What(), "launch failed, installation required");
    EXPECT_EQ(logged.Lines(), (std::vector<std::string>{
                                  "launch: Starting.",
                                  "launch: Failing with error: launch failed, installation required",
                              }));
    EXPECT_TRUE(texts.empty()) << "no step was reached";
    EXPECT_EQ(task.Cancel.Size(), 0u) << "a waiting cancel request is taken on the way out";
    // The first receive takes the single Done message and the size check shows that no second one
    // was posted.
    EXPECT_EQ(task.Done.TryRecv(), true);
    EXPECT_EQ(task.Done.Size(), 0u);
    EXPECT_FALSE(c.vesk);
    EXPECT_FALSE(c.Sandbox);
  }
}

}  // namespace
}  // namespace cloistra::ui
