// Term with a daemon attached, and in the middle of a launch: the real test
// daemon stands behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/temphome_testing.h"
#include "core/chan.h"
#include "core/fsutil.h"
#include "testdaemon.h"
#include "launcher/common.h"

namespace cloistra::ui {
namespace {

TEST(CommonDaemon, TermShutsTheAttachedDaemonDownAndReleasesTheLock) {
  config::TempHome home;
  fixture::TestDaemon daemon;
  setenv("VESK_CONTROL_PORT", ("unix://" + daemon.Control()).c_str(), 1);
  Common c({"cloistra", "-q"});
  ASSERT_TRUE(c.Init());
  ASSERT_TRUE(c.Run());
  auto v = vesk::Vesk::NewSystemVesk(*c.Cfg);
  ASSERT_TRUE(v) << v.error().What();
  c.vesk = std::move(*v);
  std::string socks = c.vesk->SocksSurrogatePath(), ctrl = c.vesk->CtrlSurrogatePath();
  EXPECT_TRUE(FileExists(socks));
  EXPECT_TRUE(FileExists(ctrl));
  EXPECT_FALSE(newLockFile(c.Cfg->RuntimeDir).has_value());
  c.Term();
  EXPECT_EQ(c.vesk, nullptr);
  EXPECT_FALSE(FileExists(socks)) << "surrogate sockets are removed";
  EXPECT_FALSE(FileExists(ctrl));
  EXPECT_TRUE(newLockFile(c.Cfg->RuntimeDir).has_value()) << "the lock is released";
  EXPECT_FALSE(daemon.ExitStatus(std::chrono::milliseconds(200)).has_value()) << "a system daemon keeps running";
  unsetenv("VESK_CONTROL_PORT");
}

// A signal mid-launch: the main thread's Term must not take down the daemon
// handle the launch thread is bootstrapping (used after it is gone), nor
// save the configuration the launch still writes. It stops the launch
// first, and the daemon's container ends with the launch.
TEST(CommonDaemon, TermDuringABootstrapStopsTheLaunchBeforeTheDaemon) {
  using namespace std::chrono_literals;
  config::TempHome home;
  Common c({"cloistra", "-q"});
  ASSERT_TRUE(c.Init());
  ASSERT_TRUE(c.Run());
  std::filesystem::copy(CLOISTRA_TEST_BUNDLE_DIR, c.Cfg->BundleInstallDir, std::filesystem::copy_options::recursive);
  c.Manif = std::make_unique<config::Manifest>();
  c.Manif->Version = "13.0.1";
  c.Manif->Architecture = c.Cfg->Architecture;
  c.Manif->Channel = c.Cfg->Channel;
  c.Manif->Locale = c.Cfg->Locale;
  ASSERT_FALSE(c.NeedsInstall());

  // The launch is held at its step into the bootstrap, on its own thread,
  // until the test lets it go: Term must wait for it there.
  async::Async task;
  Chan<bool> bootstrapping(1), release(1);
  task.UpdateProgress = [&](const std::string& text) {
    if (text != "Waiting on Vesk bootstrap.") return;
    (void)bootstrapping.TrySend(true);
    (void)release.Recv();
  };
  std::thread launch([&] { c.DoLaunch(task, false); });
  ASSERT_TRUE(bootstrapping.RecvFor(30s)) << "the launch never reached the bootstrap";
  Chan<bool> termed(1);
  std::thread term([&] {
    c.Term();
    (void)termed.TrySend(true);
  });
  EXPECT_FALSE(termed.RecvFor(300ms)) << "Term went on while the launch still ran";
  (void)release.TrySend(true);
  EXPECT_TRUE(termed.RecvFor(Common::kTermWait + 5s)) << "Term did not end once the launch had";
  term.join();
  EXPECT_EQ(task.Done.RecvFor(10s), true);
  launch.join();
  ASSERT_TRUE(task.Err);
  EXPECT_TRUE(task.Err->Is(async::ErrCanceled)) << task.Err->What();
  EXPECT_EQ(c.vesk, nullptr);
  EXPECT_TRUE(newLockFile(c.Cfg->RuntimeDir).has_value()) << "the lock is released";

  // A launch that starts once Term has begun ends at once, cancelled.
  async::Async late;
  c.DoLaunch(late, false);
  ASSERT_TRUE(late.Err);
  EXPECT_TRUE(late.Err->Is(async::ErrCanceled)) << late.Err->What();
  EXPECT_EQ(c.vesk, nullptr);
}

}  // namespace
}  // namespace cloistra::ui
