#include "containers/containers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fsutil.h"
#include "config/temphome_testing.h"

namespace cloistra::containers {
namespace {

using config::TempHome;

mode_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StageUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = home.root + "/install";
    update = home.root + "/data/update";
    ASSERT_TRUE(MkdirAll(install + "/Browser", 0700));
    ASSERT_TRUE(WriteFileAtomic(install + "/Browser/updater", "#!updater", 0750));
    ASSERT_EQ(::chmod((install + "/Browser/updater").c_str(), 0750), 0);
  }
  TempHome home;
  std::string install, update;
};

TEST_F(StageUpdateTest, CopiesUpdaterWithItsModeAndTheArchive) {
  ASSERT_TRUE(stageUpdate(update, install, "MAR1data"));
  EXPECT_EQ(modeOf(update), 0700u);
  EXPECT_EQ(ReadFile(update + "/updater").value_or(""), "#!updater");
  EXPECT_EQ(modeOf(update + "/updater"), 0750u);
  EXPECT_EQ(ReadFile(update + "/update.mar").value_or(""), "MAR1data");
  EXPECT_EQ(modeOf(update + "/update.mar"), 0600u);
}

TEST_F(StageUpdateTest, ExistingUpdaterIsOverwrittenInPlaceAndKeepsItsMode) {
  ASSERT_TRUE(MkdirAll(update, 0700));
  ASSERT_TRUE(WriteFileAtomic(update + "/updater", "old old old old", 0700));
  ASSERT_EQ(::chmod((update + "/updater").c_str(), 0700), 0);
  ASSERT_TRUE(stageUpdate(update, install, "MAR1"));
  EXPECT_EQ(ReadFile(update + "/updater").value_or(""), "#!updater");
  EXPECT_EQ(modeOf(update + "/updater"), 0700u);
}

TEST_F(StageUpdateTest, AVerdictLeftByAnEarlierRunIsNotTaken) {
  // A launcher stopped between the updater's success and the clean-up
  // leaves "succeeded" behind; an updater that then ends without a verdict
  // of its own must not pass for a success.
  ASSERT_TRUE(MkdirAll(update, 0700));
  ASSERT_TRUE(WriteFileAtomic(update + "/update.status", "succeeded\n", 0600));
  ASSERT_TRUE(stageUpdate(update, install, "MAR1"));
  EXPECT_FALSE(FileExists(update + "/update.status"));
  EXPECT_FALSE(finishUpdate(update));
  EXPECT_TRUE(FileExists(update + "/update.mar"));
}

TEST_F(StageUpdateTest, MissingUpdaterFails) {
  ASSERT_EQ(::unlink((install + "/Browser/updater").c_str()), 0);
  EXPECT_FALSE(stageUpdate(update, install, "MAR1"));
}

TEST_F(StageUpdateTest, FinishUpdateReadsTheVerdict) {
  struct Case {
    const char* status;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"succeeded\n", ""},
      {"  succeeded  ", ""},
      {"failed: 7\n", "failed to apply update: failed: 7"},
      {"", "failed to apply update: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(stageUpdate(update, install, "MAR1"));
    ASSERT_TRUE(WriteFileAtomic(update + "/update.status", c.status, 0600));
    auto s = finishUpdate(update);
    if (c.err.empty()) {
      EXPECT_TRUE(s);
      EXPECT_FALSE(FileExists(update));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().What(), c.err);
      EXPECT_TRUE(FileExists(update + "/update.mar"));
    }
  }
  ASSERT_TRUE(stageUpdate(update, install, "MAR1"));
  EXPECT_FALSE(finishUpdate(update));  // no status written at all
}

}  // namespace
}  // namespace cloistra::containers
