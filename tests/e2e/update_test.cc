// The update workflow as a user meets it: an installed bundle one release
// behind, the update service on the local mirror, the daemon in between,
// and the bundle's updater applying the archive in its container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "mirror.h"
#include "releasegen/releasegen.h"
#include "run.h"
#include "system_daemon.h"

namespace cloistra::e2e {
namespace {

using ::testing::HasSubstr;
using fixtures::Mirror;
using fixtures::MirrorOptions;
namespace fs = std::filesystem;

const std::string kDiag = CLOISTRA_DIAG_TEST;
const std::string kRelease = CLOISTRA_TEST_RELEASE_DOCROOT;
const std::string kDist = "/dist/veskbrowser/7.0.1/";
const std::string kPartial = "vesk-browser-linux64-7.0-7.0.1_en-US.incremental.mar";
const std::string kComplete = "vesk-browser-linux64-7.0.1_en-US.mar";
const std::string kChannel = "/veskbrowser/update_3/release/Linux_x86_64-gcc3/";
// A file only the complete archive carries.
const std::string kPrefs = "/Browser/defaults/pref/channel-prefs.js";

// The one file the release's partial archive carries, as its own
// instructions (stored as they are) name it, below the bundle directory.
std::string partialFileOfTheRelease() {
  std::string mar = ReadFile(kRelease + kDist + kPartial).value_or("");
  std::size_t at = mar.find("add \"");
  if (at == std::string::npos) return "";
  std::size_t end = mar.find('"', at + 5);
  return "/Browser/" + mar.substr(at + 5, end - at - 5);
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Mirror::Start(MirrorOptions::Serving(docroot_));
    ASSERT_TRUE(m) << m.error().What();
    mirror_ = std::move(*m);

    // The installed release: 7.0.1's tree made to look like 7.0's.
    partialFile_ = partialFileOfTheRelease();
    ASSERT_NE(partialFile_, "/Browser/");
    ASSERT_NE(partialFile_, kPrefs);
    ASSERT_EQ(Spawn(h_, {kDiag, "install"}).status, 0);
    auto released = ReadFile(h_.Bundle() + partialFile_);
    ASSERT_TRUE(released) << partialFile_;
    release_ = *released;
    ASSERT_NE(release_, "7.0 content\n");
    ASSERT_TRUE(WriteFileAtomic(h_.Manifest(),
                                R"({"version":"7.0","architecture":"linux64","channel":"release","locale":"en-US"})",
                                0600));
    ASSERT_TRUE(WriteFileAtomic(h_.Bundle() + partialFile_, "7.0 content\n", 0644));
    ASSERT_EQ(::unlink((h_.Bundle() + kPrefs).c_str()), 0);
    ASSERT_TRUE(WriteFileAtomic(h_.Bundle() + "/Browser/mozilla.cfg", "7.0 overrides", 0600));
    setConfig("lastUpdateCheck", 1000);

    // The user's system daemon, the kerrow name mapped to the mirror.
    daemon_ = StartMirrorDaemon(CLOISTRA_TEST_MIRROR_HTTP_PORT);
    h_.env["VESK_CONTROL_PORT"] = "unix://" + daemon_->Control();
  }
  void TearDown() override {
    daemon_.reset();
    mirror_.reset();
  }

  template <class T>
  void setConfig(const std::string& key, T value) {
    auto cfg = nlohmann::json::parse(ReadFile(h_.Config()).value_or("{}"));
    cfg[key] = value;
    ASSERT_TRUE(WriteFileAtomic(h_.Config(), cfg.dump(), 0600));
  }
  nlohmann::json config() const { return nlohmann::json::parse(ReadFile(h_.Config()).value_or("{}")); }
  std::string manifestVersion() const {
    return nlohmann::json::parse(ReadFile(h_.Manifest()).value_or("{}")).value("version", "");
  }

  // Serves, for the installed 7.0, an update to `appVersion` made of the
  // given archives (name in the release's directory, type).
  void offer(const std::string& appVersion, const std::vector<std::pair<std::string, std::string>>& patches,
             const std::string& installed = "7.0") {
    std::string xml = fmt::format(
        "<?xml version=\"1.0\"?>\n<updates><update type=\"minor\" displayVersion=\"{0}\" appVersion=\"{0}\" "
        "platformVersion=\"{0}\" buildID=\"1\">\n",
        appVersion);
    for (const auto& [name, type] : patches) {
      std::string mar = ReadFile(docroot_ + kDist + name).value_or("");
      xml += fmt::format("<patch type=\"{}\" URL=\"{}\" hashFunction=\"SHA512\" hashValue=\"{}\" size=\"{}\"/>\n", type,
                         mirror_->HTTPSURL(kDist + name), releasegen::SHA512Hex(mar), mar.size());
    }
    xml += "</update></updates>\n";
    ASSERT_TRUE(MkdirAll(docroot_ + kChannel + installed, 0755));
    ASSERT_TRUE(WriteFileAtomic(docroot_ + kChannel + installed + "/en-US", xml, 0644));
  }

  // A partial archive signed with a deployment key whose own instructions
  // name a file it lacks: it passes every check of the launcher, and the
  // updater refuses it.
  void damagePartialInside() {
    const std::string work = docroot_ + "/work";
    ASSERT_TRUE(MkdirAll(work, 0755));
    ASSERT_TRUE(WriteFileAtomic(work + "/updatev3.manifest",
                                fmt::format("type \"partial\"\nadd \"{}\"\n", partialFile_.substr(9)), 0644));
    std::string cmd = fmt::format("cd {} && {} mar {} --key {}/release_secondary.key.pem --version 7.0.1 "
                                  "updatev3.manifest",
                                  work, CLOISTRA_RELEASEGEN, docroot_ + kDist + kPartial, CLOISTRA_TEST_DEPLOYMENT_DIR);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ::chmod((docroot_ + kDist + kPartial).c_str(), 0644);
  }

  Home h_;
  std::string partialFile_;  // the one file the partial archive carries
  DocrootCopy copy_{kRelease};
  const std::string& docroot_ = copy_.root;
  std::string release_;
  std::unique_ptr<Mirror> mirror_;
  std::unique_ptr<fixture::TestDaemon> daemon_;
};

TEST_F(UpdateE2E, CheckFindsTheUpdateAndThePartialArchiveIsApplied) {
  Outcome check = Spawn(h_, {kDiag, "update-check"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "Checking for updates.\nupdate available: 7.0.1 (installed 7.0)\n");
  EXPECT_EQ(config().value("forceUpdate", false), true);
  EXPECT_GT(config().value("lastUpdateCheck", 0), 1000);

  Outcome o = Spawn(h_, {kDiag, "update"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Downloading Vesk Browser Update.\nValidating Vesk Browser Update.\n"
                               "Updating Vesk Browser.\n"));
  EXPECT_THAT(o.out, HasSubstr("version: 7.0.1\n"));
  EXPECT_THAT(o.err, HasSubstr(kPartial));
  // The tree changed to the new release's file, and only the partial
  // archive's: what only the complete one carries is still missing.
  EXPECT_EQ(ReadFile(h_.Bundle() + partialFile_).value_or(""), release_);
  EXPECT_FALSE(FileExists(h_.Bundle() + kPrefs));
  EXPECT_NE(ReadFile(h_.Bundle() + "/Browser/mozilla.cfg").value_or(""), "7.0 overrides");
  EXPECT_EQ(FileMode(h_.Bundle() + "/Browser/mozilla.cfg"), 0600);
  EXPECT_EQ(manifestVersion(), "7.0.1");
  EXPECT_EQ(config().value("forceUpdate", true), false);
  EXPECT_EQ(config().value("skipPartialUpdate", true), false);
  EXPECT_FALSE(FileExists(h_.Data() + "/update")) << "staging is removed after success";

  Outcome again = Spawn(h_, {kDiag, "update-check"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Checking for updates.\ncurrent: 7.0.1\n");
}

TEST_F(UpdateE2E, ADamagedPartialArchiveFallsBackToTheCompleteOne) {
  struct Case {
    const char* name;
    bool insideOnly;  // signed and matching the description, refused by the updater
    const char* log;
  } cases[] = {
      {"refused by the updater", true, "update: Failed to apply update: failed to apply update: failed: 11"},
      {"bytes changed after the description", false,
       "update: Failed to fetch update: downloaded hash does not match patch metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(h_.Manifest(),
                                R"({"version":"7.0","architecture":"linux64","channel":"release","locale":"en-US"})",
                                0600));
    fs::copy_file(kRelease + kDist + kPartial, docroot_ + kDist + kPartial, fs::copy_options::overwrite_existing);
    if (c.insideOnly) {
      damagePartialInside();
      offer("7.0.1", {{kPartial, "partial"}, {kComplete, "complete"}});
    } else {
      offer("7.0.1", {{kPartial, "partial"}, {kComplete, "complete"}});
      std::string bad = ReadFile(docroot_ + kDist + kPartial).value_or("");
      bad[bad.size() / 2] ^= 1;
      ASSERT_TRUE(WriteFileAtomic(docroot_ + kDist + kPartial, bad, 0644));
    }
    ASSERT_EQ(::unlink((h_.Bundle() + kPrefs).c_str()) == 0 || !FileExists(h_.Bundle() + kPrefs), true);

    Outcome o = Spawn(h_, {kDiag, "update"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.log));
    EXPECT_THAT(o.err, HasSubstr(kComplete));
    EXPECT_TRUE(FileExists(h_.Bundle() + kPrefs)) << "the complete archive was applied";
    EXPECT_EQ(manifestVersion(), "7.0.1");
    EXPECT_EQ(config().value("skipPartialUpdate", true), false) << "cleared after the success";
  }
}

TEST_F(UpdateE2E, SkipPartialUpdateGoesStraightToTheCompleteArchiveAndIsCleared) {
  setConfig("skipPartialUpdate", true);
  Outcome o = Spawn(h_, {kDiag, "update"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr(kPartial)));
  EXPECT_TRUE(FileExists(h_.Bundle() + kPrefs));
  EXPECT_EQ(ReadFile(h_.Bundle() + partialFile_).value_or(""), release_);
  EXPECT_EQ(config().value("skipPartialUpdate", true), false);

  // With only a partial archive on offer and partial archives skipped,
  // nothing is usable.
  ASSERT_TRUE(WriteFileAtomic(h_.Manifest(),
                              R"({"version":"7.0","architecture":"linux64","channel":"release","locale":"en-US"})",
                              0600));
  setConfig("skipPartialUpdate", true);
  setConfig("lastUpdateCheck", 1000);
  offer("7.0.1", {{kPartial, "partial"}});
  Outcome none = Spawn(h_, {kDiag, "update"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("no suitable MAR file found"));
  EXPECT_EQ(config().value("lastUpdateCheck", 0), 1000);
}

// The size an update description claims bounds what is received, but never
// beyond what any one download may bring: a description claiming more than
// that must not have the launcher hold that much in memory first.
TEST_F(UpdateE2E, AClaimedArchiveSizeBeyondTheDownloadBoundIsRefusedAtOnce) {
  const std::string huge = "vesk-browser-linux64-7.0.1_en-US.huge.mar";
  const std::uint64_t bound = std::uint64_t{2} << 30;  // what one download may bring at most
  const std::uint64_t size = bound + 1;
  // Sparse: the mirror serves zeros for it without the disk holding them.
  ASSERT_TRUE(WriteFileAtomic(docroot_ + kDist + huge, "", 0644));
  ASSERT_EQ(::truncate((docroot_ + kDist + huge).c_str(), static_cast<off_t>(size)), 0);
  std::string xml =
      "<?xml version=\"1.0\"?>\n<updates><update type=\"minor\" displayVersion=\"7.0.1\" appVersion=\"7.0.1\" "
      "platformVersion=\"7.0.1\" buildID=\"1\">\n" +
      fmt::format("<patch type=\"complete\" URL=\"{}\" hashFunction=\"SHA512\" hashValue=\"{}\" size=\"{}\"/>\n",
                  mirror_->HTTPSURL(kDist + huge), std::string(128, '0'), size) +
      "</update></updates>\n";
  ASSERT_TRUE(MkdirAll(docroot_ + kChannel + "7.0", 0755));
  ASSERT_TRUE(WriteFileAtomic(docroot_ + kChannel + "7.0/en-US", xml, 0644));

  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Spawn(h_, {kDiag, "update"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr(fmt::format("update: Failed to fetch update: download: more than {} bytes", bound)));
  EXPECT_THAT(o.err, HasSubstr("failed to apply all possible MAR files"));
  EXPECT_LT(took, std::chrono::seconds(20)) << "the archive was received before it was refused";
  EXPECT_EQ(manifestVersion(), "7.0");
  EXPECT_EQ(config().value("lastUpdateCheck", 0), 1000);
}

TEST_F(UpdateE2E, DowngradesAndReplayedArchivesAreRefused) {
  const std::vector<std::string> before = Listing(h_.Bundle());
  struct Case {
    const char* name;
    std::string installed;  // manifest version
    std::string offered;    // appVersion of the description
    const char* err;
    const char* log;
  } cases[] = {
      // The service offers what is installed, or older.
      {"same version", "7.0.1", "7.0.1", "update server provided a downgrade: '7.0.1'", ""},
      {"older version", "7.0.2", "7.0.1", "update server provided a downgrade: '7.0.1'", ""},
      // A newer version is advertised, but the signed archives install 7.0.1.
      {"replayed archives", "7.0", "7.0.2", "failed to apply all possible MAR files",
       "update archive is for version '7.0.1', not '7.0.2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(h_.Manifest(),
                                fmt::format(R"({{"version":"{}","architecture":"linux64","channel":"release",)"
                                            R"("locale":"en-US"}})",
                                            c.installed),
                                0600));
    offer(c.offered, {{kPartial, "partial"}, {kComplete, "complete"}}, c.installed);
    setConfig("lastUpdateCheck", 1000);
    Outcome o = Spawn(h_, {kDiag, "update"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.err));
    EXPECT_THAT(o.err, HasSubstr(c.log));
    EXPECT_EQ(config().value("lastUpdateCheck", 0), 1000) << "a failed update is no check";
    EXPECT_EQ(manifestVersion(), c.installed);
    EXPECT_EQ(Listing(h_.Bundle()), before);
    EXPECT_EQ(ReadFile(h_.Bundle() + partialFile_).value_or(""), "7.0 content\n");
  }
}

}  // namespace
}  // namespace cloistra::e2e
