#include "launcher/common.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/temphome_testing.h"
#include "core/fsutil.h"

namespace cloistra::ui {
namespace {

class CommonEnv : public ::testing::Test {
 protected:
  config::TempHome home_;
  const std::string& root = home_.root;
};

TEST_F(CommonEnv, NeedsInstallComparesExactly) {
  Common c({"cloistra"});
  ASSERT_TRUE(c.Init());
  EXPECT_TRUE(c.NeedsInstall()) << "no manifest";
  c.Manif = std::make_unique<config::Manifest>();
  c.Manif->Architecture = "linux64";
  c.Manif->Channel = "release";
  c.Manif->Locale = "en-US";
  EXPECT_FALSE(c.NeedsInstall());
  c.Manif->Locale = "en-us";
  EXPECT_TRUE(c.NeedsInstall()) << "case-sensitive";
  c.Manif->Locale = "en-US";
  c.Cfg->SetChannel("alpha");
  EXPECT_TRUE(c.NeedsInstall());
}

TEST_F(CommonEnv, MissingDataDirectoryDropsTheManifest) {
  {
    Common c({"cloistra", "-q"});
    ASSERT_TRUE(c.Init());
    ASSERT_TRUE(c.Run());
    c.Manif = std::make_unique<config::Manifest>(c.Cfg->ManifestPath());
    c.Manif->Version = "7.0";
    c.Manif->MarkDirty();
    ASSERT_TRUE(c.Manif->Sync());
    c.Term();
  }
  Common c({"cloistra", "-q"});
  ASSERT_TRUE(c.Init());
  ASSERT_TRUE(c.Manif);
  // The data directory vanishes between loading and running.
  ASSERT_EQ(std::system(("rm -rf " + c.Cfg->UserDataDir).c_str()), 0);
  ASSERT_TRUE(c.Run());
  EXPECT_FALSE(c.Manif);
  EXPECT_TRUE(c.NeedsInstall());
  EXPECT_TRUE(DirExists(c.Cfg->UserDataDir));
  c.Term();
}

TEST_F(CommonEnv, HardenedManifestForcesAnInstall) {
  std::string data = root + "/.local/share/cloistra";
  ASSERT_TRUE(MkdirAll(data, 0700));
  ASSERT_TRUE(WriteFileAtomic(data + "/manifest.json",
                              R"({"version":"7.0","architecture":"linux64","channel":"hardened","locale":"en-US"})", 0600));
  Common c({"cloistra"});
  ASSERT_TRUE(c.Init());
  EXPECT_TRUE(c.WasHardened);
  EXPECT_TRUE(c.ForceInstall);
}

TEST_F(CommonEnv, LockIsExclusiveAndDiesWithItsHolder) {
  std::string rt = root + "/run";
  ASSERT_TRUE(MkdirAll(rt, 0700));
  auto first = newLockFile(rt);
  ASSERT_TRUE(first.has_value());
  auto second = newLockFile(rt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().What(), "`cloistra` is already running");
  (*first)->unlock();
  EXPECT_TRUE(newLockFile(rt).has_value());

  // A holder killed with SIGKILL frees the lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto held = newLockFile(rt);
    char ok = held ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_FALSE(newLockFile(rt).has_value());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(newLockFile(rt).has_value());
  EXPECT_TRUE(FileExists(rt + "/lock")) << "the lock file is never deleted";
}

}  // namespace
}  // namespace cloistra::ui
