// The launcher as a new user meets it on a desktop: a fresh home with the
// stand-in bundle installed, the test deployment, a private Xvfb, the real
// `cloistra-testdeploy` with its GTK front end, the test daemon in its
// container and Debian's firefox-esr as the bundle's browser. Windows are
// found and clicked through the X server; screenshots are kept as test
// artefacts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/fsutil.h"
#include "desktop.h"

namespace cloistra::e2e {
namespace {

// The whole road: the progress dialog with the bootstrap's lines while the
// daemon bootstraps slowly, then the browser's window with a page; closing
// it ends the launcher with 0 and leaves nothing behind.
TEST_F(Desktop, ProgressDuringBootstrapThenTheBrowserUntilItIsClosed) {
  daemonSwitches("--bootstrap-step-ms 250\n");
  WebServer web;
  ASSERT_TRUE(installed->SetHomepage(web.Url()));
  start();
  auto progress = screen->WaitWindow("Launching Vesk Browser", 20s);
  ASSERT_TRUE(progress) << log() << stderrText();
  ASSERT_TRUE(logHas("launch: Connecting to the Vesk network.", 10s)) << log();
  std::this_thread::sleep_for(700ms);
  auto cap = screen->Grab(*progress);
  ASSERT_TRUE(cap);
  (void)cap->Save("launch-progress");
  EXPECT_GT(cap->Count(progress->x, progress->y, progress->width, progress->height, kArchInner, 10), 20)
      << "the progress dialog shows the icon";
  EXPECT_GT(cap->CountOther(progress->x + 70, progress->y + 20, progress->width - 80, 80, Rgb{246, 245, 244}, 60), 80)
      << "and a progress text";

  auto browser = browserWindow(90s);
  ASSERT_TRUE(browser) << log();
  EXPECT_TRUE(logHas("launch: Complete.", 5s)) << log();
  EXPECT_FALSE(screen->WaitWindow("Launching Vesk Browser", 0ms)) << "the progress dialog has gone";
  // The loopback page, fetched through the daemon, fills most of the window.
  Capture page = waitColour(*browser, kPageColour, 60s, "launch-browser");
  EXPECT_TRUE(covered(page, *browser, kPageColour)) << "the loopback page was not drawn";
  EXPECT_GE(web.Requests(), 1);

  // Closed as a window manager closes it; a browser still busy starting
  // may let the first request pass, so it is asked again.
  int status = -1;
  for (int i = 0; i < 6 && status < 0; ++i) {
    screen->RequestClose(browser->id);
    status = waitExit(5s);
  }
  EXPECT_EQ(status, 0) << log() << stderrText();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(runtimeLeftovers(), std::vector<std::string>{});

  // The launch's own steps, in their order.
  std::vector<std::string> steps;
  std::istringstream lines(log());
  for (std::string l; std::getline(lines, l);)
    if (auto at = l.find(" launch: "); at != std::string::npos) steps.push_back(l.substr(at + 1));
  EXPECT_EQ(steps, (std::vector<std::string>{"launch: Starting.", "launch: Connecting to the Vesk network.",
                                             "launch: Starting Vesk Browser.", "launch: Complete."}));
}

// Cancel during the bootstrap: the daemon is stopped, the configuration
// dialog follows without an error box, and cancelling it ends the run.
TEST_F(Desktop, CancelDuringBootstrapEndsTheLaunchCleanly) {
  daemonSwitches("--bootstrap-step-ms 1000\n");
  start();
  auto progress = screen->WaitWindow("Launching Vesk Browser", 20s);
  ASSERT_TRUE(progress) << log() << stderrText();
  ASSERT_TRUE(logHas("launch: Connecting to the Vesk network.", 10s));
  std::this_thread::sleep_for(1500ms);
  clickButton(*progress, "cancel-progress");
  ASSERT_TRUE(logHas("launch: Failing with error: async operation canceled", 15s)) << log();
  auto config = untitledWindow(10s, 400);
  ASSERT_TRUE(config) << "the configuration dialog follows a cancelled launch\n" << log();
  EXPECT_EQ(log().find("Failed to"), std::string::npos) << "no error for a cancel";
  // Nothing of the launch runs while the configuration dialog is up.
  std::vector<std::string> left;
  for (int i = 0; i < 50 && !(left = leftovers()).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(left, std::vector<std::string>{});
  auto cap = screen->Grab(*config);
  if (cap) (void)cap->Save("cancel-config-dialog");
  screen->RequestClose(config->id);
  EXPECT_EQ(waitExit(20s), 0) << log();
  EXPECT_EQ(runtimeLeftovers(), std::vector<std::string>{});
}

// A daemon that dies during its bootstrap: an error box with the daemon's
// message, then the configuration dialog.
TEST_F(Desktop, DaemonCrashShowsItsMessage) {
  daemonSwitches("--bootstrap-step-ms 50 --crash-at 40\n");
  start();
  ASSERT_TRUE(logHas("launch: Failing with error: ", 60s)) << log() << stderrText();
  auto box = untitledWindow(10s);
  ASSERT_TRUE(box) << log();
  std::this_thread::sleep_for(300ms);
  auto cap = screen->Grab(*box);
  ASSERT_TRUE(cap);
  (void)cap->Save("crash-error-box");
  EXPECT_GT(cap->CountOther(box->x, box->y, box->width, box->height - 50, Rgb{246, 245, 244}, 60), 200)
      << "the box shows a text";
  // The daemon's own message is what the launch failed with.
  std::string l = log();
  auto at = l.find("launch: Failing with error: ");
  ASSERT_NE(at, std::string::npos);
  std::string reason = l.substr(at, l.find('\n', at) - at);
  EXPECT_EQ(reason, "launch: Failing with error: vesk process appears to have crashed.");
  clickButton(*box, "crash-error-box-ok");
  auto config = untitledWindow(10s, 400);
  ASSERT_TRUE(config) << windows() << log();
  screen->RequestClose(config->id);
  EXPECT_EQ(waitExit(20s), 0) << log();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A bundle of the discontinued hardened channel: the launcher asks before
// it replaces it. Declined, the run ends; confirmed, the install dialog
// follows (closing it ends the run too).
TEST_F(Desktop, HardenedBundleIsReplacedOnlyWhenTheUserAgrees) {
  ASSERT_TRUE(WriteFileAtomic(installed->data + "/manifest.json",
                              R"({"version":"8.0","architecture":"linux64","channel":"hardened","locale":"en-US"})",
                              0600));
  for (bool agree : {false, true}) {
    SCOPED_TRACE(agree ? "agreed" : "declined");
    start();
    auto box = untitledWindow(20s);
    ASSERT_TRUE(box) << log() << stderrText();
    clickButton(*box, agree ? "hardened-question-ok" : "hardened-question-cancel", agree);
    if (agree) {
      ASSERT_TRUE(logHas("ui: User confirmed `hardened` bundle overwrite", 10s)) << log();
      auto install = screen->WaitWindow("Cloistra Installation", 10s);
      ASSERT_TRUE(install) << windows() << log();
      std::this_thread::sleep_for(300ms);
      if (auto cap = screen->Grab(*install)) {
        (void)cap->Save("install-dialog");
        // The logo's inner arch is drawn at the top of the dialog.
        EXPECT_GT(cap->Count(install->x, install->y, install->width, 100, kArchInner, 10), 30);
      }
      screen->RequestClose(install->id);
    } else {
      ASSERT_TRUE(logHas("ui: User denied `hardened` bundle overwrite", 10s)) << log();
    }
    EXPECT_EQ(waitExit(20s), 0) << log();
    EXPECT_NE(log().find("ui: Previous `hardened` bundle detected"), std::string::npos);
    EXPECT_TRUE(FileExists(installed->data + "/manifest.json")) << "nothing was replaced";
  }
}

// One launcher per user: a second start while one runs is refused.
TEST_F(Desktop, SecondStartIsRefusedWhileOneRuns) {
  daemonSwitches("--bootstrap-step-ms 1000\n");
  start();
  ASSERT_TRUE(screen->WaitWindow("Launching Vesk Browser", 20s)) << log();
  pid_t first = pid;
  pid = -1;
  start({"-q"});
  auto box = untitledWindow(20s);
  ASSERT_TRUE(box) << "the second start shows why it stops";
  std::this_thread::sleep_for(300ms);
  if (auto cap = screen->Grab(*box)) (void)cap->Save("second-start-refused");
  clickButton(*box, "second-start-refused-ok");
  EXPECT_EQ(waitExit(20s), 0);
  EXPECT_NE(ReadFile(home + "/launcher.log").value_or("").find("`cloistra` is already running"), std::string::npos);
  pid = first;
}

}  // namespace
}  // namespace cloistra::e2e
