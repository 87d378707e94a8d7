/*
 * Exercises the start-up tables from two sides: the embedded ones as Tables() returns them, with
 * their bridge lines matched field by field, and small hand-made inputs passed to LoadTables,
 * which hands a failure back as a value the test can inspect.
 */
#include "launcher/tables.h"

#include <gtest/gtest.h>

#include <regex>

namespace cloistra::ui {
namespace {

TEST(Tables, EmbeddedTablesLoadWithBridgePrefixes) {
  const StartupTables& t = Tables();
  EXPECT_EQ(t.Version, "0.0.16");
  EXPECT_EQ(t.Revision.size(), 12u);
  EXPECT_EQ(t.BundleChannels.at("linux64"), (std::vector<std::string>{"release", "alpha"}));
  EXPECT_EQ(t.BundleLocales.at("alpha").front(), "en-US");
  EXPECT_EQ(t.BundleLocales.at("alpha").size(), 16u);
  ASSERT_EQ(t.Bridges.at("tarvin").size(), 5u);
  ASSERT_EQ(t.Bridges.at("quenn").size(), 26u);
  // Addresses only from the documentation ranges; well-formed fields.
  std::regex addr(R"((192\.0\.2\.\d+|198\.51\.100\.\d+|203\.0\.113\.\d+|\[2001:db8::[0-9a-f:]*\]):\d+)");
  std::regex tarvin(R"(Bridge tarvin (\S+) [0-9A-F]{40})");
  std::regex quenn(R"(Bridge quenn (\S+) [0-9A-F]{40} cert=[A-Za-z0-9+/]{70} iat-mode=\d)");
  std::smatch m;
  for (const auto& l : t.Bridges.at("tarvin")) {
    // The match has to be fatal here, because the next line reads capture 1, the address, which a
    // failed match does not provide.
    ASSERT_TRUE(std::regex_match(l, m, tarvin)) << l;
    EXPECT_TRUE(std::regex_match(m[1].str(), addr)) << l;
  }
  for (const auto& l : t.Bridges.at("quenn")) {
    ASSERT_TRUE(std::regex_match(l, m, quenn)) << l;
    EXPECT_TRUE(std::regex_match(m[1].str(), addr)) << l;
  }
  EXPECT_EQ(&Tables(), &t) << "loaded once";
}

TEST(Tables, MalformedTablesAreErrors) {
  for (const char* bad : {"[]", "{\"a\":\"b\"}", "{\"a\":[1]}", "not json"}) {
    EXPECT_FALSE(LoadTables(bad, "{}", "{}", "v", "r").has_value()) << bad;
  }
  // An empty object is a valid table, so only the bridges need content. Loading adds the "Bridge "
  // prefix and trims the version.
  auto t = LoadTables("{}", "{}", R"({"x":["x 1"]})", " 1.0\n", "abc\n").value();
  EXPECT_EQ(t.Bridges.at("x").at(0), "Bridge x 1");
  EXPECT_EQ(t.Version, "1.0");
}

}  // namespace
}  // namespace cloistra::ui
