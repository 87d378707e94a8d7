// The browser's locked settings written into a bundle tree.
#include "launcher/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/temphome_testing.h"
#include "core/fsutil.h"
#include "data/asset.h"

namespace cloistra::ui {
namespace {

namespace fs = std::filesystem;

// After an update the bundle is what the updater's container left: a link
// planted there must not carry the launcher's writes to a file of the user's.
TEST(WriteAutoconfig, LinksInTheTreeAreNotWrittenThrough) {
  struct Case {
    const char* name;
    const char* link;    // bundle path made a link to the victim, or none
    bool victimIsDir;
    std::string err;     // empty: success
  };
  const Case cases[] = {
      {"plain tree", nullptr, false, ""},
      {"link at the settings file", "Browser/mozilla.cfg", false, ""},
      {"link at a directory on the way", "Browser/defaults", true, "sandbox: bundle entry is a symbolic link: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::TempHome home;
    const std::string tree = home.root + "/bundle", victim = home.root + "/victim";
    ASSERT_TRUE(MkdirAll(tree + "/Browser/defaults/pref", 0700));
    if (c.victimIsDir) {
      ASSERT_TRUE(MkdirAll(victim + "/pref", 0700));
    } else {
      ASSERT_TRUE(WriteFileAtomic(victim, "the user's own", 0644));
    }
    if (c.link != nullptr) {
      fs::remove_all(JoinPath(tree, c.link));
      ASSERT_EQ(::symlink(victim.c_str(), JoinPath(tree, c.link).c_str()), 0);
    }
    auto s = writeAutoconfigTo(tree);
    if (c.victimIsDir) {
      EXPECT_FALSE(FileExists(victim + "/pref/autoconfig.js")) << "written through the link";
    } else {
      EXPECT_EQ(ReadFile(victim).value_or(""), "the user's own");
      struct stat st{};
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "the victim's mode changed";
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().What(), c.err + tree + "/Browser/defaults");
      continue;
    }
    ASSERT_TRUE(s) << s.error().What();
    for (auto [asset, path] : {std::pair{"installer/mozilla.cfg", "Browser/mozilla.cfg"},
                               std::pair{"installer/autoconfig.js", "Browser/defaults/pref/autoconfig.js"}}) {
      const std::string p = JoinPath(tree, path);
      struct stat st{};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
      EXPECT_EQ(ReadFile(p).value_or(""), data::Asset(asset).value_or("?")) << p;
    }
  }
}

}  // namespace
}  // namespace cloistra::ui
