/*
 * Checks the form's rules against a real configuration loaded from a temporary home. Cases start
 * from the form good() returns, change what they are about and apply it. Refusals are judged by
 * their message and an untouched file, successes by loading the configuration again. All cases in
 * one test share cfg, so values stored by one are still there for the next.
 */
#include "launcher/config_form.h"

#include <gtest/gtest.h>

#include "config/temphome_testing.h"
#include "core/fsutil.h"

namespace cloistra::ui {
namespace {

class ConfigFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.Load();
    ASSERT_NE(cfg, nullptr);
  }
  // A form with a good SOCKS 5 proxy, as a user would fill it in.
  ConfigForm good() {
    // Since cfg carries over between cases, the proxy fields are all set again below. After "user
    // without password" it still holds "u"; if that stayed in the form, the next case's "p" would
    // complete the pair and be accepted.
    ConfigForm f = FormFromConfig(*cfg);
    f.useProxy = true;
    f.proxyType = "SOCKS 5";
    f.proxyAddress = "127.0.0.1";
    f.proxyPort = "1080";
    // A refused form leaves what it stored before the refusal in memory.
    f.proxyUsername.clear();
    f.proxyPassword.clear();
    return f;
  }
  // Declared before cfg, so the home is built first and destroyed last.
  config::TempHome home;
  std::unique_ptr<config::Config> cfg;
};

TEST_F(ConfigFormTest, FirstShowingUsesTheDefaults) {
  ConfigForm f = FormFromConfig(*cfg);
  EXPECT_EQ(f.proxyType, "SOCKS 4");
  EXPECT_EQ(f.internalBridgeType, "quenn");
  // With no advanced setting stored, the option alone decides the answer.
  EXPECT_FALSE(ShowAdvanced(*cfg, false));
  EXPECT_TRUE(ShowAdvanced(*cfg, true));
}

// Each bad input fails with the message the user sees, and nothing is saved.
TEST_F(ConfigFormTest, RefusesBadInputWithItsMessage) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edits have to be lambdas without captures.
    void (*edit)(ConfigForm&);
    const char* want;
  };
  // Each entry breaks a single rule, so the message can come from one check only. 65536 is one
  // above the highest port, and "+80" would pass a number parser that accepts signs.
  const Case cases[] = {
      {"host name", [](ConfigForm& f) { f.proxyAddress = "localhost"; }, "Malformed proxy address: 'localhost'"},
      {"bracketed v6", [](ConfigForm& f) { f.proxyAddress = "[::1]"; }, "Malformed proxy address: '[::1]'"},
      {"port too big", [](ConfigForm& f) { f.proxyPort = "65536"; }, "Malformed proxy port: '65536'"},
      {"port zero", [](ConfigForm& f) { f.proxyPort = "0"; }, "Malformed proxy port: '0'"},
      {"port not a number", [](ConfigForm& f) { f.proxyPort = "10a"; }, "Malformed proxy port: '10a'"},
      {"port signed", [](ConfigForm& f) { f.proxyPort = "+80"; }, "Malformed proxy port: '+80'"},
      {"user without password", [](ConfigForm& f) { f.proxyUsername = "u"; },
       "Both a proxy username and password must be specified."},
      {"password without user", [](ConfigForm& f) { f.proxyPassword = "p"; },
       "Both a proxy username and password must be specified."},
  };
  // The placeholder makes the comparison work without a file too: if a refused form created one,
  // its text would differ from "<no file>".
  auto before = ReadFile(cfg->Path()).value_or("<no file>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigForm f = good();
    c.edit(f);
    auto st = ApplyConfigForm(*cfg, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_EQ(ReadFile(cfg->Path()).value_or("<no file>"), before);
  }
  // Bad bridge text is refused even while custom bridges are off.
  ConfigForm f = good();
  f.useCustomBridges = false;
  // The proxy part of this form is good, so storing gets as far as the bridge text.
  f.customBridges = "quenn 192.0.2.1";
  auto st = ApplyConfigForm(*cfg, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "invalid Bridge: 'quenn 192.0.2.1', bad IP/port");
  EXPECT_EQ(ReadFile(cfg->Path()).value_or("<no file>"), before);
}

TEST_F(ConfigFormTest, StoresGoodInputAndSavesIt) {
  struct Case {
    const char* name;
    void (*edit)(ConfigForm&);
    // The value expected in the saved file, not the one in the form: good() turns the proxy on,
    // and a missing address or port must turn it off.
    bool useProxy;
    const char* address;
    const char* port;
    const char* user;
  };
  const Case cases[] = {
      {"v4", [](ConfigForm&) {}, true, "127.0.0.1", "1080", ""},
      {"v6", [](ConfigForm& f) { f.proxyAddress = "::1"; }, true, "::1", "1080", ""},
      {"trimmed", [](ConfigForm& f) { f.proxyAddress = " 127.0.0.1 ", f.proxyPort = " 65535\t"; }, true, "127.0.0.1",
       "65535", ""},
      {"no port: proxy off", [](ConfigForm& f) { f.proxyPort = ""; }, false, "127.0.0.1", "", ""},
      {"no address: proxy off", [](ConfigForm& f) { f.proxyAddress = ""; }, false, "", "1080", ""},
      {"credentials", [](ConfigForm& f) { f.proxyUsername = " u ", f.proxyPassword = "p"; }, true, "127.0.0.1",
       "1080", "u"},
      {"SOCKS 4 drops credentials",
       [](ConfigForm& f) { f.proxyType = "SOCKS 4", f.proxyUsername = "u", f.proxyPassword = "p"; }, true,
       "127.0.0.1", "1080", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigForm f = good();
    c.edit(f);
    ASSERT_TRUE(ApplyConfigForm(*cfg, f));
    // Loading afresh reads what was written; looking at cfg would also pass for values that were
    // set but never saved.
    auto saved = home.Load();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->Vesk.UseProxy, c.useProxy);
    EXPECT_EQ(saved->Vesk.ProxyAddress, c.address);
    EXPECT_EQ(saved->Vesk.ProxyPort, c.port);
    EXPECT_EQ(saved->Vesk.ProxyUsername, c.user);
    // Here the form itself is checked, since the caller's copy must lose the credentials as well
    // as the configuration.
    if (f.proxyType == "SOCKS 4") {
      EXPECT_EQ(f.proxyUsername, "");
      EXPECT_EQ(f.proxyPassword, "");
    }
  }
}

TEST_F(ConfigFormTest, AnAdvancedSettingKeepsTheAdvancedRowsShown) {
  ConfigForm f = good();
  f.downloadsDir = home.root + "/Downloads";
  ASSERT_TRUE(ApplyConfigForm(*cfg, f));
  // The option is passed as false, so only the stored downloads directory can make this true; the
  // same is then asked of the configuration loaded again.
  EXPECT_TRUE(ShowAdvanced(*cfg, false));
  auto saved = home.Load();
  EXPECT_TRUE(ShowAdvanced(*saved, false));
  EXPECT_EQ(FormFromConfig(*saved).downloadsDir, home.root + "/Downloads");
}

}  // namespace
}  // namespace cloistra::ui
