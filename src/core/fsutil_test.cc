/*
 * Runs the file helpers against a real file system. The fixture gives each test its own scratch
 * directory, where the test builds files, links and directories and checks results, modes and
 * errno values. WriteFileAtomic also sets up files for other tests, so a fault in it can fail them
 * too.
 */
#include "core/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace cloistra {
namespace {

// dir is set only when mkdtemp succeeded; a fatal failure in SetUp keeps the test body from
// running, so no test works with an empty dir.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cloistra-fsutil-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string dir;
};

TEST_F(TempDir, DirAndFileExistDoNotFollowFinalLinks) {
  std::string sub = dir + "/d", link = dir + "/l", dangling = dir + "/dangling";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/x", dangling.c_str()), 0);
  EXPECT_TRUE(DirExists(sub));
  EXPECT_FALSE(DirExists(link)) << "a link to a directory is not a directory here";
  EXPECT_FALSE(DirExists(""));
  EXPECT_FALSE(DirExists(dir + "/missing"));
  EXPECT_TRUE(FileExists(dangling)) << "the link itself exists";
  EXPECT_FALSE(FileExists(dir + "/missing"));
}

TEST_F(TempDir, MkdirAllCreatesParentsWithTheMode) {
  std::string deep = dir + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st;
  ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing directory is fine";
  ASSERT_TRUE(WriteFileAtomic(dir + "/f", "x", 0600));
  EXPECT_EQ(MkdirAll(dir + "/f", 0700).error().Errno(), ENOTDIR);
  // The line above fails on a path that exists and is no directory; here stat itself gives
  // ENOTDIR, because a file stands in the middle of the path.
  EXPECT_EQ(MkdirAll(dir + "/f/g/h", 0700).error().Errno(), ENOTDIR);
  EXPECT_TRUE(MkdirAll(dir + "/t//u///", 0700)) << "doubled and trailing slashes";
  EXPECT_TRUE(DirExists(dir + "/t/u"));
}

TEST_F(TempDir, StaleTemporariesBesideAFileAreRemoved) {
  std::string f = dir + "/cfg.json";
  // The names that stay each miss the pattern in their own way: three characters, seven, a dot
  // among the six, another file's prefix, and no suffix.
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {
      {"cfg.json.tmp-a1B2c3", false}, {"cfg.json.tmp-Zz9yY8", false},  {"cfg.json.tmp-abc", true},
      {"cfg.json.tmp-abcdefg", true}, {"cfg.json.tmp-ab.def", true},   {"other.json.tmp-a1B2c3", true},
      {"cfg.json", true},
  };
  for (const Case& c : cases) ASSERT_TRUE(WriteFileAtomic(dir + "/" + c.name, "x", 0600));
  // A directory of that name is not a temporary file.
  ASSERT_EQ(mkdir((dir + "/cfg.json.tmp-dir123").c_str(), 0700), 0);
  RemoveStaleTemporaries(f);
  for (const Case& c : cases) EXPECT_EQ(FileExists(dir + "/" + c.name), c.stays) << c.name;
  EXPECT_TRUE(DirExists(dir + "/cfg.json.tmp-dir123"));
}

TEST_F(TempDir, WriteFileAtomicKeepsAnExistingModeAndLeavesNoTemporaries) {
  std::string f = dir + "/cfg.json";
  ASSERT_TRUE(WriteFileAtomic(f, "first", 0600));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 0640 differs from the 0600 passed below, so the check shows that the file's mode wins over the
  // argument.
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(f, "second", 0600));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(f).value(), "second");

  std::string link = dir + "/link.json";
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "third", 0600));
  EXPECT_EQ(ReadFile(f).value(), "third") << "written through the link";
  struct stat lst;
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  // The two entries are cfg.json and link.json; a temporary left by one of the three writes would
  // raise the count.
  EXPECT_EQ(std::system(("test $(ls -A " + dir + " | wc -l) -eq 2").c_str()), 0);
  EXPECT_EQ(ReadFile(dir + "/missing").error().Errno(), ENOENT);
}

}  // namespace
}  // namespace cloistra
