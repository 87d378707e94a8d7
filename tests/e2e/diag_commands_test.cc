// The small cloistra-diag commands around installation: extract and bridges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "run.h"

namespace cloistra::e2e {
namespace {

using ::testing::HasSubstr;

const std::string kDiag = CLOISTRA_DIAG_TEST;
const std::string kBundle =
    std::string(CLOISTRA_TEST_RELEASE_DOCROOT) + "/dist/veskbrowser/7.0.1/vesk-browser-linux64-7.0.1_en-US.tar.xz";

TEST(DiagExtract, AGarbageArchiveLeavesTheDestinationAlone) {
  Home h;
  const std::string dest = h.root + "/dest";
  ASSERT_TRUE(MkdirAll(dest, 0700));
  ASSERT_TRUE(WriteFileAtomic(dest + "/mine", "a user's file", 0600));
  ASSERT_TRUE(WriteFileAtomic(h.root + "/garbage.tar.xz", "not an archive", 0600));

  Outcome bad = Spawn(h, {kDiag, "extract", h.root + "/garbage.tar.xz", dest});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("xz: invalid header magic bytes"));
  EXPECT_EQ(Listing(dest), std::vector<std::string>{"mine"});
  EXPECT_EQ(Listing(h.root), (std::vector<std::string>{"dest/", "dest/mine", "garbage.tar.xz"}));

  // A sound archive replaces the tree whole.
  Outcome ok = Spawn(h, {kDiag, "extract", kBundle, dest});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_FALSE(FileExists(dest + "/mine"));
  EXPECT_TRUE(FileExists(dest + "/Browser/updater"));
  EXPECT_FALSE(FileExists(h.root + "/.dest.new"));
  EXPECT_FALSE(FileExists(h.root + "/.dest.old"));
}

TEST(DiagBridges, NormalisesStandardInputOrNamesTheBadLine) {
  Home h;
  Outcome ok = Spawn(h, {kDiag, "bridges"}, "\nbridge quenn 192.0.2.1:443 cert=x\n192.0.2.2:443\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "bridge quenn 192.0.2.1:443 cert=x\nBridge 192.0.2.2:443\n");

  Outcome bad = Spawn(h, {kDiag, "bridges"}, "192.0.2.2:443\nquenn 192.0.2.1\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "invalid Bridge: 'quenn 192.0.2.1', bad IP/port\n");
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace cloistra::e2e
