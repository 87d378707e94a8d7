/*
 * Checks the text CfgToSandboxVeskrc generates piece by piece: the template first, then a bridge
 * section, then a proxy section, and last a password line that differs on each call. The fixture
 * loads a config in a temporary home; generate() produces the text and body() cuts off the
 * password line, so that the rest can be compared exactly. Tests of refused input call
 * CfgToSandboxVeskrc directly, because generate() counts an error as a failure.
 */
#include "vesk/veskrc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/fsutil.h"
#include "core/locale_testing.h"
#include "data/asset.h"
#include "config/temphome_testing.h"

namespace cloistra::vesk {
namespace {

using config::TempHome;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The five quenn lines give the shuffle something to reorder. The single tarvin line has one
// possible order, so a test can spell out its whole section. There is no entry for morrel, which
// serves as the case of a transport without built-in lines.
const BridgeTable kBridges = {
    {"quenn",
     {"Bridge quenn 198.51.100.1:1 AAAA cert=x iat-mode=0", "Bridge quenn 198.51.100.2:2 BBBB cert=y iat-mode=0",
      "Bridge quenn 198.51.100.3:3 CCCC cert=z iat-mode=1", "Bridge quenn 198.51.100.4:4 DDDD cert=w iat-mode=0",
      "Bridge quenn 198.51.100.5:5 EEEE cert=v iat-mode=0"}},
    {"tarvin", {"Bridge tarvin 192.0.2.1:443 FFFF"}},
};

// Opens the bridge section for built-in and custom bridges alike, whichever transport is chosen.
// It ends in one line feed, so the further one that precedes the first bridge line leaves an empty
// line between them.
const std::string kFragment = "UseBridges 1\nClientTransportPlugin morrel,tarvin,quenn,ostrel exec "
                              "/home/amnesia/vesk/bin/PluggableTransports/quennproxy\n";

class VeskrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.Load();
    ASSERT_TRUE(cfg);
    tmpl = data::MustAsset("veskrc");
  }

  // The generated text without its final password line, which is checked
  // separately; fails the test when the line is malformed.
  std::string body(const std::string& rc) {
    // The 58 digits are 8 salt bytes, 1 count byte and 20 bytes of SHA-1, at two digits each. The
    // match starts at the line feed before the keyword, so cutting there leaves a text that can
    // equal the template exactly.
    static const std::regex pw("\nHashedControlPassword 16:[0-9a-f]{58}$");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(rc, m, pw)) << rc;
    return m.empty() ? rc : rc.substr(0, m.position(0));
  }

  std::string generate() {
    auto rc = CfgToSandboxVeskrc(*cfg, kBridges);
    EXPECT_TRUE(rc.has_value()) << (rc ? "" : rc.error().What());
    return rc.value_or("");
  }

  TempHome home;
  std::unique_ptr<config::Config> cfg;
  std::string tmpl;
};

TEST_F(VeskrcTest, PlainTemplateAndFreshPasswordEachCall) {
  EXPECT_THAT(tmpl, HasSubstr("DisableNetwork 1\n"));
  std::string a = generate();
  // Copied now, because the next call puts a new password in the same field.
  std::string pwA = cfg->Vesk.CtrlPassword;
  std::string b = generate();
  EXPECT_EQ(body(a), tmpl);
  EXPECT_EQ(body(b), tmpl);
  EXPECT_NE(a, b);
  EXPECT_THAT(pwA, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(pwA, cfg->Vesk.CtrlPassword);
  EXPECT_THAT(b, testing::Not(HasSubstr(cfg->Vesk.CtrlPassword)));
}

TEST_F(VeskrcTest, BuiltInBridgesFollowTheStoredSeed) {
  cfg->Vesk.SetUseBridges(true);
  cfg->Vesk.SetInternalBridgeType("quenn");
  cfg->Vesk.SetInternalBridgeSeed(42);
  // Saves the settings made above, so that a dirty config further down could only come from
  // generating.
  ASSERT_TRUE(cfg->Sync());

  auto section = [&] { return body(generate()).substr(tmpl.size()); };
  std::string first = section();
  EXPECT_EQ(first, section());
  std::string expected = "\n" + kFragment;
  for (std::size_t i : bridgeOrder(42, 5)) expected += "\n" + kBridges.at("quenn")[i];
  EXPECT_EQ(first, expected + "\n");
  EXPECT_FALSE(cfg->IsDirty());

  // Five lines have 120 possible orders, so two seeds could share one; 42 and 7 do not. The order
  // depends on the seed alone, so this holds on each run.
  cfg->Vesk.SetInternalBridgeSeed(7);
  std::string other = section();
  EXPECT_NE(first, other);
  for (const auto& l : kBridges.at("quenn")) EXPECT_THAT(other, HasSubstr(l + "\n"));

  // A transport without an entry in the table is no error: the section is then the fragment and a
  // line feed, with no bridge lines.
  cfg->Vesk.SetInternalBridgeType("morrel");
  EXPECT_EQ(section(), "\n" + kFragment + "\n");
}

TEST(BridgeOrder, IsAPermutationFixedBySeed) {
  auto a = bridgeOrder(123456789, 26);
  EXPECT_EQ(a, bridgeOrder(123456789, 26));
  auto sorted = a;
  std::sort(sorted.begin(), sorted.end());
  // Once sorted, a permutation of 0..25 has each index at its own position; a duplicate or a gap
  // would shift one.
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_NE(a, bridgeOrder(987654321, 26));
  EXPECT_TRUE(bridgeOrder(1, 0).empty());
}

TEST_F(VeskrcTest, FirstLaunchDrawsAndSavesASeed) {
  cfg->Vesk.SetUseBridges(true);
  cfg->Vesk.SetInternalBridgeType("tarvin");
  generate();
  std::int64_t seed = cfg->Vesk.InternalBridgeSeed;
  EXPECT_GT(seed, 0);
  EXPECT_FALSE(cfg->IsDirty());
  auto saved = ReadFile(cfg->Path());
  ASSERT_TRUE(saved);
  EXPECT_THAT(*saved, HasSubstr(std::to_string(seed)));

  // The next launch uses the stored seed and writes nothing.
  ASSERT_EQ(unlink(cfg->Path().c_str()), 0);
  // The file is gone at this point, so a save during this call would bring it back.
  generate();
  EXPECT_EQ(cfg->Vesk.InternalBridgeSeed, seed);
  EXPECT_FALSE(FileExists(cfg->Path()));
}

TEST_F(VeskrcTest, SeedSaveFailureGivesNoText) {
  cfg->Vesk.SetUseBridges(true);
  cfg->Vesk.SetInternalBridgeType("quenn");
  ASSERT_EQ(mkdir(cfg->Path().c_str(), 0700), 0);  // the file cannot replace a directory
  auto rc = CfgToSandboxVeskrc(*cfg, kBridges);
  EXPECT_FALSE(rc.has_value());
  // The password is set on success alone, so a failed call leaves nothing for a caller to mistake
  // for a working one.
  EXPECT_TRUE(cfg->Vesk.CtrlPassword.empty());
}

TEST_F(VeskrcTest, CustomBridgesAreWrittenUnchanged) {
  cfg->Vesk.SetUseBridges(true);
  cfg->Vesk.SetUseCustomBridges(true);
  // The dialog keeps a line that the user began with the keyword in any
  // letter case as it was typed; the daemon reads keywords that way too.
  cfg->Vesk.SetCustomBridges(
      "Bridge 192.0.2.9:9001\nBridge quenn 192.0.2.8:80 ABCD cert=q iat-mode=0\n"
      "bridge quenn 192.0.2.7:443 EF01 cert=r iat-mode=0\nBRIDGE 192.0.2.6:9001");
  ASSERT_TRUE(cfg->Sync());
  const std::string want = "\n" + kFragment + "\n" + cfg->Vesk.CustomBridges + "\n";
  EXPECT_EQ(body(generate()).substr(tmpl.size()), want);
  EXPECT_EQ(cfg->Vesk.InternalBridgeSeed, 0);

  // The launcher writes the file under the user's locale, which the toolkit
  // sets; under a Turkish one "I" has no single-byte lower case.
  testutil::TurkishLocale tr;
  if (!tr.Active()) GTEST_SKIP() << "no Turkish locale could be had (the locales package)";
  EXPECT_EQ(body(generate()).substr(tmpl.size()), want);
}

TEST_F(VeskrcTest, ProxySection) {
  struct Case {
    const char* type;
    const char* user;
    const char* pass;
    std::string section;
  };
  // SOCKS 4 leaves out the credentials even when both are set, and SOCKS 5 writes them only as a
  // pair: a user name without a password adds nothing. HTTP(S) joins both in a single directive.
  const Case cases[] = {
      {"HTTP(S)", "", "", "\nHTTPSProxy 127.0.0.1:3128\n"},
      {"HTTP(S)", "u", "p", "\nHTTPSProxy 127.0.0.1:3128\nHTTPSProxyAuthenticator u:p\n"},
      {"SOCKS 4", "u", "p", "\nSocks4Proxy 127.0.0.1:3128\n"},
      {"SOCKS 5", "u", "", "\nSocks5Proxy 127.0.0.1:3128\n"},
      {"SOCKS 5", "u", "p", "\nSocks5Proxy 127.0.0.1:3128\nSocks5ProxyUsername u\nSocks5ProxyPassword p\n"},
  };
  cfg->Vesk.SetUseProxy(true);
  cfg->Vesk.SetProxyAddress("127.0.0.1");
  cfg->Vesk.SetProxyPort("3128");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.user + " " + c.pass);
    cfg->Vesk.SetProxyType(c.type);
    cfg->Vesk.SetProxyUsername(c.user);
    cfg->Vesk.SetProxyPassword(c.pass);
    EXPECT_EQ(body(generate()).substr(tmpl.size()), c.section);
  }
  // An IPv6 address in brackets, so its last group is not taken for the port.
  cfg->Vesk.SetProxyType("SOCKS 5");
  // The password is still "p" from the last row; with no user name it is left out too.
  cfg->Vesk.SetProxyUsername("");
  cfg->Vesk.SetProxyAddress("::1");
  cfg->Vesk.SetProxyPort("1080");
  EXPECT_EQ(body(generate()).substr(tmpl.size()), "\nSocks5Proxy [::1]:1080\n");
  // Type names are matched exactly, letter case included.
  cfg->Vesk.SetProxyType("socks 5");
  auto rc = CfgToSandboxVeskrc(*cfg, kBridges);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().What(), "vesk: Unsupported proxy type: socks 5");
}

TEST_F(VeskrcTest, BridgesComeBeforeTheProxy) {
  cfg->Vesk.SetUseBridges(true);
  cfg->Vesk.SetInternalBridgeType("tarvin");
  cfg->Vesk.SetInternalBridgeSeed(3);
  cfg->Vesk.SetUseProxy(true);
  cfg->Vesk.SetProxyType("SOCKS 4");
  cfg->Vesk.SetProxyAddress("10.0.0.1");
  cfg->Vesk.SetProxyPort("1080");
  EXPECT_EQ(body(generate()).substr(tmpl.size()),
            "\n" + kFragment + "\nBridge tarvin 192.0.2.1:443 FFFF\n\nSocks4Proxy 10.0.0.1:1080\n");
}

TEST_F(VeskrcTest, ValuesCannotAddDirectives) {
  struct Case {
    const char* name;
    std::function<void(config::Vesk&)> set;
    std::string err;
  };
  // The NUL case passes the length 3, since a plain literal would end at the NUL and arrive as
  // "p". The bridgerelay case shows that the keyword has to be a whole word: a test for the prefix
  // "bridge" would let it through.
  const Case cases[] = {
      {"line feed in the address", [](config::Vesk& v) { v.SetProxyAddress("1.2.3.4:1\nControlPort 9051"); },
       "vesk: the proxy address contains a control character"},
      {"carriage return in the port", [](config::Vesk& v) { v.SetProxyPort("80\r"); },
       "vesk: the proxy port contains a control character"},
      {"line feed in the user name", [](config::Vesk& v) { v.SetProxyUsername("u\nx"); },
       "vesk: the proxy user name contains a control character"},
      {"NUL in the password", [](config::Vesk& v) { v.SetProxyPassword(std::string("p\0q", 3)); },
       "vesk: the proxy password contains a control character"},
      {"directive among custom bridges",
       [](config::Vesk& v) {
         v.SetUseBridges(true);
         v.SetUseCustomBridges(true);
         v.SetCustomBridges("Bridge 192.0.2.9:9001\nControlPort 9051");
       },
       "vesk: the custom bridges holds a line that is not a bridge line"},
      {"directive that only begins like a bridge line",
       [](config::Vesk& v) {
         v.SetUseBridges(true);
         v.SetUseCustomBridges(true);
         v.SetCustomBridges("Bridge 192.0.2.9:9001\nbridgerelay 1");
       },
       "vesk: the custom bridges holds a line that is not a bridge line"},
      {"carriage return among custom bridges",
       [](config::Vesk& v) {
         v.SetUseBridges(true);
         v.SetUseCustomBridges(true);
         v.SetCustomBridges("Bridge 192.0.2.9:9001\r\nBridge 192.0.2.8:1");
       },
       "vesk: the custom bridges contains a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home and config for each case, so that no value or password carries over from the one
    // before.
    TempHome h;
    auto fresh = h.Load();
    ASSERT_TRUE(fresh);
    fresh->Vesk.SetUseProxy(true);
    fresh->Vesk.SetProxyType("SOCKS 5");
    fresh->Vesk.SetProxyAddress("127.0.0.1");
    fresh->Vesk.SetProxyPort("1080");
    c.set(fresh->Vesk);
    auto rc = CfgToSandboxVeskrc(*fresh, kBridges);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().What(), c.err);
    EXPECT_TRUE(fresh->Vesk.CtrlPassword.empty());
  }
}

TEST(HashControlPassword, KnownAnswers) {
  // Vectors from an independent implementation of the RFC 4880 iterated and
  // salted string-to-key (SHA-1, coded count 0x60).
  const std::array<std::uint8_t, 8> s1 = {1, 2, 3, 4, 5, 6, 7, 8};
  // The result is "16:", the 16 digits of the salt, the count byte 60 and the 40 digits of the
  // digest. Salt and password make a block of 40 bytes, which is hashed over and over up to 65536
  // bytes: 1638 whole blocks give 65520, and the last 16 bytes are a block cut short.
  EXPECT_EQ(hashControlPassword("0123456789abcdef0123456789abcdef", s1),
            "16:010203040506070860dc808fe1bc426dbda0a5c3f27ed39498dc9bd4c1");
  const std::array<std::uint8_t, 8> s2 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // With an empty password the block is the 8 salt bytes alone, and 8192 repeats fill the count
  // exactly.
  EXPECT_EQ(hashControlPassword("", s2), "16:ffffffffffffffff60472a55b0ba289b0f4e538bb4c8b826dede3a40bb");
}

}  // namespace
}  // namespace cloistra::vesk
