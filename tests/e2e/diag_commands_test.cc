// The small cloistra-diag commands around installation (extract, bridges)
// and the command lines of the browser's two commands.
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

// Both commands read their options the same way; each names its own usage,
// and only browser takes a program. Nothing is installed, so a sound command
// line fails at the container's preparation instead.
TEST(DiagBrowser, ABadCommandLineGivesTheCommandsOwnUsage) {
  const std::string plan = "usage: cloistra-diag browser-plan [--socks PATH] [--control PATH]\n";
  const std::string run = "usage: cloistra-diag browser [--socks PATH] [--control PATH] [-- PROGRAM [ARG]...]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error for status 2, a part of it otherwise
  } cases[] = {
      {{"browser-plan", "--bogus"}, 2, "unknown option --bogus\n" + plan},
      {{"browser-plan", "--", "/bin/true"}, 2, "unknown option --\n" + plan},
      {{"browser-plan", "--socks"}, 2, "unknown option --socks\n" + plan},
      {{"browser", "--bogus"}, 2, "unknown option --bogus\n" + run},
      {{"browser", "--"}, 2, "unknown option --\n" + run},
      {{"browser-plan", "--socks", "/nonexistent/socks"}, 1, "bind source does not exist: "},
      {{"browser", "--", "/bin/true"}, 1, "bind source does not exist: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Home h;
    std::vector<std::string> argv = {kDiag};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = Spawn(h, argv);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 2) {
      EXPECT_EQ(o.err, c.err);
    } else {
      EXPECT_THAT(o.err, HasSubstr(c.err));
    }
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace cloistra::e2e
