#include "launcher/common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/temphome_testing.h"
#include "core/child_testing.h"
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
    ASSERT_TRUE(MkdirAll(c.Cfg->BundleInstallDir + "/Browser/defaults/pref", 0700));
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
  ASSERT_TRUE(MkdirAll(data + "/vesk-browser/Browser/defaults/pref", 0700));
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
  // The holder's lock is never dropped: only its death lets go of it.
  testutil::ForkedHolder holder([&] { auto held = newLockFile(rt); return held && held->release() != nullptr; });
  ASSERT_TRUE(holder.Held());
  EXPECT_FALSE(newLockFile(rt).has_value());
  holder.Kill();
  EXPECT_TRUE(newLockFile(rt).has_value());
  EXPECT_TRUE(FileExists(rt + "/lock")) << "the lock file is never deleted";
}

// A launcher of another version rewrites the preference overrides of the
// installed bundle; one whose bundle lost its preference directory forgets
// the bundle instead of failing every start.
TEST_F(CommonEnv, NewLauncherVersionRewritesTheOverrides) {
  const std::string data = root + "/.local/share/cloistra";
  const std::string bundle = data + "/vesk-browser";
  const std::string manifest = R"({"version":"7.0","architecture":"linux64","channel":"release","locale":"en-US"})";
  auto start = [&] {
    auto c = std::make_unique<Common>(std::vector<std::string>{"cloistra", "-q"});
    Status s = c->Init();
    EXPECT_TRUE(s) << s.error().What();
    return c;
  };
  // The very first start writes a configuration without a version; the
  // one after it counts as a new launcher version.
  EXPECT_FALSE(start()->Manif);
  ASSERT_TRUE(MkdirAll(bundle + "/Browser/defaults/pref", 0700));
  ASSERT_TRUE(WriteFileAtomic(data + "/manifest.json", manifest, 0600));
  ASSERT_TRUE(WriteFileAtomic(bundle + "/Browser/mozilla.cfg", "stale", 0644));
  {
    auto c = start();
    ASSERT_TRUE(c->Manif);
    for (const char* f : {"/Browser/mozilla.cfg", "/Browser/defaults/pref/autoconfig.js"}) {
      SCOPED_TRACE(f);
      auto text = ReadFile(bundle + f);
      ASSERT_TRUE(text);
      EXPECT_NE(text->find("cloistra"), std::string::npos) << *text;
      struct stat st;
      ASSERT_EQ(::stat((bundle + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // The same version again leaves the files alone.
  ASSERT_TRUE(WriteFileAtomic(bundle + "/Browser/mozilla.cfg", "edited", 0600));
  EXPECT_TRUE(start()->Manif);
  EXPECT_EQ(ReadFile(bundle + "/Browser/mozilla.cfg").value_or(""), "edited");

  // Another version, and the preference directory is gone.
  auto cfgPath = root + "/.config/cloistra/cloistra.json";
  auto cfgText = ReadFile(cfgPath);
  ASSERT_TRUE(cfgText);
  std::string older = *cfgText;
  auto at = older.find("\"lastVersion\":\"");
  ASSERT_NE(at, std::string::npos);
  older.insert(at + 15, "older-");
  ASSERT_TRUE(WriteFileAtomic(cfgPath, older, 0600));
  ASSERT_EQ(std::system(("rm -rf " + bundle + "/Browser/defaults").c_str()), 0);
  auto c = start();
  EXPECT_FALSE(c->Manif);
  EXPECT_TRUE(c->NeedsInstall());
  EXPECT_FALSE(FileExists(data + "/manifest.json"));
  EXPECT_TRUE(start()) << "and the start after that works too";
}

}  // namespace
}  // namespace cloistra::ui
