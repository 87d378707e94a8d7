/*
 * Runs stageUpdate and finishUpdate on real files under a temporary home and checks contents,
 * permission bits and error texts. The fixture builds an install tree with an updater in it;
 * stageUpdate copies that updater and the archive bytes into the staging directory, the test then
 * plays the updater by writing update.status, and finishUpdate turns that file into a result. The
 * status has to be written after staging, because staging removes an older one. A success deletes
 * the whole staging directory, while a failure verdict leaves update.mar in place.
 */
#include "containers/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "config/temphome_testing.h"

namespace cloistra::containers {
namespace {

using config::TempHome;

mode_t modeOf(const std::string& p) {
  // Zeroed, so a failed stat yields mode 0 on top of the reported failure. stat follows links,
  // which is why the link test below calls lstat itself.
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with values such as 0700.
  return st.st_mode & 07777;
}

class StageUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = home.root + "/install";
    // Only the path is set here; the directory is not created, so the first test also shows that
    // staging makes it.
    update = home.root + "/data/update";
    ASSERT_TRUE(MkdirAll(install + "/Browser", 0700));
    ASSERT_TRUE(WriteFileAtomic(install + "/Browser/updater", "#!updater", 0750));
    // chmod is not subject to the umask, so the 0750 that a test expects later holds in any
    // environment.
    ASSERT_EQ(::chmod((install + "/Browser/updater").c_str(), 0750), 0);
  }
  TempHome home;
  std::string install, update;
};

TEST_F(StageUpdateTest, CopiesUpdaterWithItsModeAndTheArchive) {
  ASSERT_TRUE(stageUpdate(update, install, "MAR1data"));
  EXPECT_EQ(modeOf(update), 0700u);
  EXPECT_EQ(ReadFile(update + "/updater").value_or(""), "#!updater");
  // 0750 differs from both the directory's 0700 and the archive's 0600, so a fixed mode for the
  // copy would show up here.
  EXPECT_EQ(modeOf(update + "/updater"), 0750u);
  EXPECT_EQ(ReadFile(update + "/update.mar").value_or(""), "MAR1data");
  EXPECT_EQ(modeOf(update + "/update.mar"), 0600u);
}

TEST_F(StageUpdateTest, ExistingUpdaterIsOverwrittenInPlaceAndKeepsItsMode) {
  ASSERT_TRUE(MkdirAll(update, 0700));
  // The old content is 15 bytes and the new one 9, so an overwrite that did not truncate would
  // leave a tail of 6 bytes.
  ASSERT_TRUE(WriteFileAtomic(update + "/updater", "old old old old", 0700));
  ASSERT_EQ(::chmod((update + "/updater").c_str(), 0700), 0);
  ASSERT_TRUE(stageUpdate(update, install, "MAR1"));
  EXPECT_EQ(ReadFile(update + "/updater").value_or(""), "#!updater");
  // The source has 0750; the 0700 of the file already present wins.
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

// The updater's container writes the staging directory and the bundle, and
// a failed update leaves the staging directory for the next one: what it
// planted there must not lead the launcher's writes or reads elsewhere.
TEST_F(StageUpdateTest, LinksLeftInTheStagingDirectoryAreNotWrittenThrough) {
  const std::string victim = home.root + "/victim";
  for (const char* name : {"updater", "update.mar"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteFileAtomic(victim, "the user's file", 0600));
    // Each round starts from an empty place, since the previous one left regular files behind.
    // remove_all deletes a link itself and does not touch its target.
    std::filesystem::remove_all(update);
    ASSERT_TRUE(MkdirAll(update, 0700));
    ASSERT_EQ(::symlink(victim.c_str(), (update + "/" + name).c_str()), 0);
    ASSERT_TRUE(stageUpdate(update, install, "MAR1data"));
    EXPECT_EQ(ReadFile(victim).value_or(""), "the user's file");
    struct stat st{};
    // stat would follow a surviving link to the victim and report a regular file; lstat looks at
    // the entry itself.
    ASSERT_EQ(::lstat((update + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(update + "/updater").value_or(""), "#!updater");
    EXPECT_EQ(ReadFile(update + "/update.mar").value_or(""), "MAR1data");
    EXPECT_EQ(modeOf(update + "/update.mar"), 0600u);
  }
}

TEST_F(StageUpdateTest, UpdaterThatIsALinkIsNotCopied) {
  const std::string secret = home.root + "/secret";
  ASSERT_TRUE(WriteFileAtomic(secret, "not for the updater", 0600));
  const std::string elsewhere = home.root + "/elsewhere";
  ASSERT_TRUE(MkdirAll(elsewhere, 0700));
  ASSERT_TRUE(WriteFileAtomic(elsewhere + "/updater", "not for the updater", 0600));
  struct Case {
    const char* name;
    std::string link, target;
  };
  // The link stands once at the last path component and once at a directory above it, so checking
  // only the final file would miss the second case.
  const Case cases[] = {
      {"Updater", install + "/Browser/updater", secret},
      {"BrowserDirectory", install + "/Browser", elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string moved = home.root + "/moved";
    // The real entry is moved aside, not deleted, so that the end of the round can put it back for
    // the next case.
    ASSERT_EQ(::rename(c.link.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    auto s = stageUpdate(update, install, "MAR1");
    if (s) {
      ADD_FAILURE() << "a linked updater was staged";
    } else {
      // The error names the component that is the link: in the second case the Browser directory,
      // not the updater inside it.
      EXPECT_EQ(s.error().What(), "sandbox: bundle entry is a symbolic link: " + c.link);
    }
    // A missing file reads as empty and passes too; what counts is that the linked content did not
    // arrive.
    EXPECT_NE(ReadFile(update + "/updater").value_or(""), "not for the updater");
    ASSERT_EQ(::unlink(c.link.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), c.link.c_str()), 0);
  }
}

// The container may have grown the bundle's updater to any size: a sparse
// 64 GiB file is an error of the staging, not an allocation that ends the
// launcher.
TEST_F(StageUpdateTest, UpdaterOfAnySizeIsReadOnlyToABound) {
  // The shift is done in off_t, because 36 bits would overflow an int.
  ASSERT_EQ(::truncate((install + "/Browser/updater").c_str(), off_t{1} << 36), 0);
  auto s = stageUpdate(update, install, "MAR1");
  ASSERT_FALSE(s);
  // The bound is 256 MiB, or 1 << 28, so the file exceeds it by a factor of 256.
  EXPECT_EQ(s.error().What(), install + "/Browser/updater: larger than 268435456 bytes");
  EXPECT_FALSE(FileExists(update + "/update.mar"));
}

TEST_F(StageUpdateTest, VerdictIsOnlyASmallFileOfTheUpdatersOwn) {
  const std::string secret = home.root + "/secret";
  // The target holds a valid verdict, so following the link would turn into a success and be
  // noticed.
  ASSERT_TRUE(WriteFileAtomic(secret, "succeeded", 0600));
  ASSERT_TRUE(stageUpdate(update, install, "MAR1"));
  // Planted after staging, which would have cleared it away.
  ASSERT_EQ(::symlink(secret.c_str(), (update + "/update.status").c_str()), 0);
  auto linked = finishUpdate(update);
  EXPECT_FALSE(linked) << "a link to a file of the user's was taken for the verdict";
  EXPECT_TRUE(FileExists(update + "/update.mar"));
  EXPECT_TRUE(FileExists(secret));

  ASSERT_EQ(::unlink((update + "/update.status").c_str()), 0);
  // Blanks around a verdict are otherwise accepted, so after trimming this 1 MiB of spaces would
  // read as a success; only the size limit refuses it.
  ASSERT_TRUE(WriteFileAtomic(update + "/update.status", std::string(1 << 20, ' ') + "succeeded", 0600));
  auto large = finishUpdate(update);
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().What(), ::testing::HasSubstr("larger than"));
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
    // Staged anew in each round, because a success has removed the directory that the status file
    // goes into.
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
