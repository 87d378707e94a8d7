// Term with a daemon attached: the real test daemon stands behind it.
#include <gtest/gtest.h>

#include "config/temphome_testing.h"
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

}  // namespace
}  // namespace cloistra::ui
