// What an update archive must pass before the updater sees it, and the
// choices of the update workflow that need no network.
#include "launcher/update.h"

#include <gtest/gtest.h>

#include "config/temphome_testing.h"
#include "core/fsutil.h"
#include "launcher/common.h"
#include "releasegen/releasegen.h"

namespace cloistra::ui {
namespace {

// These tests build small signed update archives and pending updates by hand, then compare the
// exact error text that CheckUpdateArchive and Common::doUpdate give for them. Signing keys are
// PEM files read from the TEST_DEPLOYMENT directory. In the first test the patch description is
// computed from the archive's own bytes and then spoiled in one place, so a case reaches the check
// it is meant for. The second test calls doUpdate directly with a prepared configuration, manifest
// and pending update.
std::string key(const char* name) {
  return ReadFile(JoinPath(TEST_DEPLOYMENT, std::string(name) + ".key.pem")).value_or("");
}

// The signer is the stem of a key file, so "unknown" reads unknown.key.pem. A failure to build is
// recorded with EXPECT and yields an empty string, because ASSERT cannot be used in a function
// that returns a value.
std::string signedMAR(const std::string& version, const char* signer = "release_primary") {
  auto m = releasegen::WriteMAR({{"updatev3.manifest", "type \"complete\"\n", 0644}}, {key(signer)}, "release",
                                version);
  EXPECT_TRUE(m) << m.error().What();
  return m.value_or("");
}

TEST(CheckUpdateArchive, EveryCheckHasItsMessage) {
  const std::string good = signedMAR("7.0.1");
  installer::UpdateEntry entry;
  entry.AppVersion = "7.0.1";
  // Size and digest are taken from the bytes passed in, so even a damaged or outdated archive
  // matches its description and gets as far as the signature and version checks.
  auto patchFor = [](const std::string& mar) {
    installer::Patch p;
    p.Type = "complete";
    p.HashFunction = "SHA512";
    p.HashValue = releasegen::SHA512Hex(mar);
    p.Size = static_cast<std::int64_t>(mar.size());
    return p;
  };
  ASSERT_TRUE(CheckUpdateArchive(entry, patchFor(good), good));
  // 7.0.1 and 7.0.1.0 name the same version.
  installer::UpdateEntry same = entry;
  // Spaces around the version in the entry must not make it differ from the archive's.
  same.AppVersion = " 7.0.1 ";
  EXPECT_TRUE(CheckUpdateArchive(same, patchFor(good), good));

  std::string flipped = good;
  // Flipping one bit near the end keeps the size. The digest is computed after the flip, which
  // leaves the signature as the check that fails.
  flipped[flipped.size() - 3] ^= 1;
  const std::string older = signedMAR("7.0");
  const std::string unknownSigner = signedMAR("7.0.1", "unknown");
  // A SHA-512 digest is 128 hex digits, so one more "a" makes 129, an odd length. 'g' is byte
  // 0x67, hence U+0067 in the message. The digest case swaps the first digit between 0 and 1,
  // which stays valid hex but always differs.
  struct Case {
    const char* name;
    std::string mar;
    installer::Patch patch;
    std::string want;
  } cases[] = {
      {"size", good, [&] { auto p = patchFor(good); p.Size += 1; return p; }(),
       "downloaded patch size does not match patch metadata"},
      {"negative size", good, [&] { auto p = patchFor(good); p.Size = -1; return p; }(),
       "downloaded patch size does not match patch metadata"},
      {"odd hex", good, [&] { auto p = patchFor(good); p.HashValue += "a"; return p; }(),
       "failed to decode HashValue: encoding/hex: odd length hex string"},
      {"bad hex", good, [&] { auto p = patchFor(good); p.HashValue[0] = 'g'; return p; }(),
       "failed to decode HashValue: encoding/hex: invalid byte: U+0067"},
      {"digest name in lower case", good, [&] { auto p = patchFor(good); p.HashFunction = "sha512"; return p; }(),
       "unsupported hash function: 'sha512'"},
      {"digest", good, [&] { auto p = patchFor(good); p.HashValue[0] = p.HashValue[0] == '0' ? '1' : '0'; return p; }(),
       "downloaded hash does not match patch metadata"},
      {"signature", flipped, patchFor(flipped), "signature verification error"},
      {"signer", unknownSigner, patchFor(unknownSigner), "signature verification error"},
      // Signed and matching its description, but for another version: a
      // replay of an older release under a newer description.
      {"version", older, patchFor(older), "update archive is for version '7.0', not '7.0.1'"},
  };
  for (const Case& c : cases) {
    auto s = CheckUpdateArchive(entry, c.patch, c.mar);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().What(), c.want) << c.name;
  }
}

// A pending update found by the background check is used as long as no
// new check is due, so these choices are made before anything is fetched.
TEST(DoUpdate, ChoosesAmongThePendingUpdatesArchives) {
  // Declared before the Common object, so it is destroyed after it.
  config::TempHome home;
  Common c({"cloistra", "-q"});
  ASSERT_TRUE(c.Init());
  c.Manif = std::make_unique<config::Manifest>(c.Cfg->ManifestPath());
  c.Manif->Version = "7.0";
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  c.Cfg->SetLastUpdateCheck(now);
  // Only the type is filled in: these cases must end before a size or digest matters.
  auto patch = [](const char* type) {
    installer::Patch p;
    p.Type = type;
    return p;
  };
  // The first list fails on its second "partial" although a complete archive is also there. The
  // other two leave nothing to choose, one by the skip setting and one by being empty, and share a
  // message.
  struct Case {
    const char* name;
    std::vector<installer::Patch> patches;
    bool skipPartial;
    std::string want;
  } cases[] = {
      {"duplicate type", {patch("partial"), patch("complete"), patch("partial")}, false,
       "duplicate patch entry for kind: 'partial'"},
      {"only a partial archive, partial archives skipped", {patch("partial")}, true, "no suitable MAR file found"},
      {"no archive at all", {}, false, "no suitable MAR file found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    installer::UpdateEntry e;
    e.AppVersion = "7.0.1";
    e.Patch = k.patches;
    // Set anew for each case, since doUpdate clears it even when it fails.
    c.PendingUpdate = e;
    c.Cfg->SetSkipPartialUpdate(k.skipPartial);
    async::Async task;
    c.doUpdate(task);
    ASSERT_TRUE(task.Err);
    EXPECT_EQ(task.Err->What(), k.want);
    EXPECT_FALSE(c.PendingUpdate) << "the pending update is used up";
    // An unchanged time and version show that the failed run recorded neither a new check nor an
    // installed update.
    EXPECT_EQ(c.Cfg->LastUpdateCheck, now);
    EXPECT_EQ(c.Manif->Version, "7.0");
  }
}

}  // namespace
}  // namespace cloistra::ui
