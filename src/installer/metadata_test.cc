/*
 * Checks the metadata parsers and the update address builder on inline documents, without network
 * or files. Most tests run a table of cases in which either a result or an error text is expected.
 * One test reads the embedded endpoint table instead, so it depends on the asset built into the
 * binary. The ASSERT checks come before a result is dereferenced or its error is read, and a
 * failed one ends the whole test, including the rows still to come.
 */
#include "installer/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::installer {
namespace {

using ::testing::HasSubstr;

// Only "release" has a base, so "alpha" can stand for a channel without one. The two bases differ
// in scheme and host, which shows which table was used. The downloads tables stay empty because
// UpdateURL does not read them.
const InstallURLs kURLs = {
    .DownloadsURLs = {},
    .DownloadsKerrows = {},
    .UpdateURLs = {{"release", "https://up.example/veskbrowser/update_3/release"}},
    .UpdateKerrows = {{"release", "http://up.kerrow/veskbrowser/update_3/release"}},
};

// Sets just the four fields that UpdateURL reads; the rest keep their defaults.
config::Manifest manifest(std::string channel, std::string arch, std::string version, std::string locale) {
  config::Manifest m;
  m.Channel = std::move(channel);
  m.Architecture = std::move(arch);
  m.Version = std::move(version);
  m.Locale = std::move(locale);
  return m;
}

// Covers both architecture names, both tables, a channel missing from the table and an
// architecture that is refused. The channel without a base is a success, not an error: its address
// simply starts with "/".
TEST(UpdateURL, BuildsAddressOrRefusesArchitecture) {
  struct Case {
    const char* name;
    const char *channel, *arch, *version, *locale;
    bool kerrow;
    const char* want;  // nullptr: an error is expected
  } cases[] = {
      {"linux64", "release", "linux64", "7.0.1", "en-US", false,
       "https://up.example/veskbrowser/update_3/release/Linux_x86_64-gcc3/7.0.1/en-US"},
      {"linux32 kerrow", "release", "linux32", "7.0.1", "de", true,
       "http://up.kerrow/veskbrowser/update_3/release/Linux_x86-gcc3/7.0.1/de"},
      {"channel without base", "alpha", "linux64", "8.0a1", "en-US", false, "/Linux_x86_64-gcc3/8.0a1/en-US"},
      {"macos", "release", "macos", "7.0.1", "en-US", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UpdateURL(kURLs, manifest(c.channel, c.arch, c.version, c.locale), c.kerrow);
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      // The text is fixed because the macos row is the only one that expects an error.
      EXPECT_EQ(r.error().What(), "unsupported architecture for update: macos");
    } else {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// "updateurls" and "UpdateURLs" name the same field, and the later object replaces the earlier one
// whole. The maps are not merged, hence a size of 1 holding "alpha" and no "release". The unknown
// key is ignored even though its value is a number, and a table that is not mentioned stays empty.
TEST(InstallURLs, KeysMatchWithoutCaseAndLaterKeyWins) {
  auto r = ParseInstallURLs(R"({"DOWNLOADSURLS": {"release": "a"}, "updateurls": {"release": "b"},
                                "UpdateURLs": {"alpha": "c"}, "unknown": 1})");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->DownloadsURLs.at("release"), "a");
  EXPECT_EQ(r->UpdateURLs.size(), 1u);
  EXPECT_EQ(r->UpdateURLs.at("alpha"), "c");
  EXPECT_TRUE(r->DownloadsKerrows.empty());

  // A non-string address is a type error, and a truncated document is a parse error.
  EXPECT_FALSE(ParseInstallURLs(R"({"updateURLs": {"release": 5}})"));
  EXPECT_FALSE(ParseInstallURLs("{"));
}

// Goes through installURLs(), so a missing or malformed asset would end the test process here
// rather than fail one check.
TEST(InstallURLs, EmbeddedTablePointsAtTheLocalMirror) {
  const InstallURLs& u = installURLs();
  for (const auto* table : {&u.DownloadsURLs, &u.UpdateURLs}) {
    for (const char* channel : {"release", "alpha"}) {
      ASSERT_TRUE(table->contains(channel)) << channel;
      EXPECT_THAT(table->at(channel), ::testing::StartsWith("https://localhost:"));
    }
  }
  // Compares from the path onwards, which leaves the port of the local address free to change.
  EXPECT_EQ(u.DownloadsURLs.at("release").substr(u.DownloadsURLs.at("release").find("/veskbrowser")),
            "/veskbrowser/update_3/release/downloads.json");
  // UpdateURL puts its own "/" after the base, so a trailing one would double it.
  EXPECT_FALSE(u.UpdateKerrows.at("alpha").ends_with("/"));
}

// The listing mixes the case of its record keys to show that they still match, while the
// architecture and locale names do not. "Linux32" is present but empty, so asking for it fails on
// the locale, whereas "linux32" fails on the architecture.
TEST(GetDownloadsEntry, PicksArchitectureAndLocale) {
  const char* listing = R"({
    "VERSION": "7.0.1",
    "downloads": {
      "linux64": {
        "en-US": {"SIG": "https://x/b.tar.xz.asc", "binary": "https://x/b.tar.xz", "extra": true},
        "de": {"sig": "s", "binary": "b"}
      },
      "Linux32": {}
    }
  })";
  struct Case {
    const char* arch;
    const char* locale;
    const char* wantErr;  // nullptr: success
  } cases[] = {
      {"linux64", "en-US", nullptr},
      {"linux64", "fr", "no downloads for locale: fr"},
      {"linux64", "EN-us", "no downloads for locale: EN-us"},  // locale names are exact
      {"linux32", "en-US", "no downloads for architecture: linux32"},
      {"Linux32", "en-US", "no downloads for locale: en-US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + "/" + c.locale);
    auto r = GetDownloadsEntry(c.arch, c.locale, listing);
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().What();
    // These values are fixed because linux64 with en-US is the one row that succeeds.
    EXPECT_EQ(r->Version, "7.0.1");
    EXPECT_EQ(r->Entry.Sig, "https://x/b.tar.xz.asc");
    EXPECT_EQ(r->Entry.Binary, "https://x/b.tar.xz");
  }
}

// Choosing "de" from the configuration must lead to the same lookup as passing the names directly.
TEST(GetDownloadsEntry, UsesTheConfiguration) {
  config::Config cfg;
  cfg.Architecture = "linux64";
  cfg.Locale = "de";
  auto r = GetDownloadsEntry(cfg, R"({"version": "1", "downloads": {"linux64": {"de": {"sig": "s", "binary": "b"}}}})");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Entry.Binary, "b");
}

// Each document breaks at a different stage: empty text, a root that is not an object, a numeric
// version, an array as signature, a string for the downloads and a cut-off object. Looking for
// "json" tells these errors from the "no downloads for" ones, which lack that word. The numeric
// version is met before the empty downloads, so the type error is the one returned.
TEST(GetDownloadsEntry, MalformedListingsFail) {
  for (const char* bad : {"", "[1]", R"({"version": 7, "downloads": {}})",
                          R"({"downloads": {"linux64": {"en-US": {"sig": ["x"]}}}})", R"({"downloads": "x"})",
                          R"({"version": "1", "downloads": {"linux64": {"en-US": {)"}) {
    SCOPED_TRACE(bad);
    auto r = GetDownloadsEntry("linux64", "en-US", bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), HasSubstr("json"));
  }
}

// Two patches show that document order is kept. The second size, " 56789 ", has spaces that must
// be trimmed before parsing. The unknown attribute and the <other/> element are skipped without an
// error.
TEST(GetUpdateEntry, ReadsTheOneUpdate) {
  auto r = GetUpdateEntry(R"(<?xml version="1.0"?>
<updates>
  <update type="minor" displayVersion="7.0.2" appVersion="7.0.2" platformVersion="60.5.0" buildID="20190101"
          detailsURL="https://d" actions="showURL" openURL="https://o" unknown="x">
    <patch type="partial" URL="https://p/partial.mar" hashFunction="SHA512" hashValue="ab12" size="1234"/>
    <patch type="complete" URL="https://p/complete.mar" hashFunction="SHA512" hashValue="cd34" size=" 56789 "/>
    <other/>
  </update>
</updates>)");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->has_value());
  const UpdateEntry& e = **r;
  EXPECT_EQ(e.Type, "minor");
  EXPECT_EQ(e.DisplayVersion, "7.0.2");
  EXPECT_EQ(e.AppVersion, "7.0.2");
  EXPECT_EQ(e.PlatformVersion, "60.5.0");
  EXPECT_EQ(e.BuildID, "20190101");
  EXPECT_EQ(e.DetailsURL, "https://d");
  EXPECT_EQ(e.Actions, "showURL");
  EXPECT_EQ(e.OpenURL, "https://o");
  ASSERT_EQ(e.Patch.size(), 2u);
  EXPECT_EQ(e.Patch[0].Type, "partial");
  EXPECT_EQ(e.Patch[0].Url, "https://p/partial.mar");
  EXPECT_EQ(e.Patch[0].HashFunction, "SHA512");
  EXPECT_EQ(e.Patch[0].HashValue, "ab12");
  EXPECT_EQ(e.Patch[0].Size, 1234);
  EXPECT_EQ(e.Patch[1].Type, "complete");
  EXPECT_EQ(e.Patch[1].Size, 56789);
}

// Unlike the JSON keys, XML names are case-sensitive: APPVERSION does not override appVersion, and
// "url" and "Size" are not seen at all. The patch is still listed, with an empty address and size
// 0.
TEST(GetUpdateEntry, AttributeNamesAreExact) {
  auto r = GetUpdateEntry(R"(<updates><update APPVERSION="9" appVersion="8"><patch url="u" Size="3"/></update></updates>)");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->AppVersion, "8");
  ASSERT_EQ((*r)->Patch.size(), 1u);
  EXPECT_EQ((*r)->Patch[0].Url, "");
  EXPECT_EQ((*r)->Patch[0].Size, 0);
}

TEST(GetUpdateEntry, NoneOrErrors) {
  // The last document has a child element, but not one named "update", so it also offers nothing.
  for (const char* none : {"<updates/>", "<updates>\n</updates>", "<?xml version=\"1.0\"?><updates><x/></updates>"}) {
    auto r = GetUpdateEntry(none);
    ASSERT_TRUE(r) << none << ": " << r.error().What();
    EXPECT_FALSE(r->has_value()) << none;
  }
  // Only part of each message is compared, since the wording after "xml: " for the unclosed and
  // the empty document comes from pugixml. A lone <update/> is refused because of its root name,
  // although it would be valid inside <updates>.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"<updates><update/><update/></updates>", "more than one update listed in XML file"},
      {"<update/>", "expected element <updates>"},
      {"<updates><update>", "xml: "},
      {"", "xml: "},
      {"<updates><update><patch size=\"12x\"/></update></updates>", "invalid integer"},
  };
  for (const Case& c : cases) {
    auto r = GetUpdateEntry(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_THAT(r.error().What(), HasSubstr(c.want)) << c.doc;
  }
}

}  // namespace
}  // namespace cloistra::installer
