#include "vesk/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::vesk {
namespace {

using ::testing::ElementsAre;

TEST(SplitQuoted, KeepsQuotedBlanksAndDropsEmptyFields) {
  EXPECT_THAT(splitQuoted("  a  SUMMARY=\"x y\" b\t"), ElementsAre("a", "SUMMARY=\"x y\"", "b"));
  EXPECT_THAT(splitQuoted("K=\"open"), ElementsAre("K=\"open"));
  EXPECT_TRUE(splitQuoted(" \t ").empty());
}

TEST(ParseBootstrapStatus, Table) {
  struct Case {
    const char* text;
    bool finished;
    int percent;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"NOTICE BOOTSTRAP PROGRESS=10 TAG=conn_dir SUMMARY=\"Connecting to a relay\"", false, 10,
       "Connecting to a relay"},
      {"NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"", true, 100, "Done"},
      {"NOTICE BOOTSTRAP PROGRESS=100 TAG=done", false, 100, std::nullopt},
      {"NOTICE BOOTSTRAP SUMMARY=\"x\"", false, 0, std::nullopt},
      {"NOTICE BOOTSTRAP PROGRESS=abc SUMMARY=\"x\"", false, 0, "x"},
      {"NOTICE BOOTSTRAP PROGRESS=5 PROGRESS=50 SUMMARY=\"a\" SUMMARY=\"b\"", false, 50, "b"},
      {"WARN BOOTSTRAP PROGRESS=100 SUMMARY=\"Done\"", false, 0, std::nullopt},
      {"NOTICE CIRCUIT_ESTABLISHED", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parseBootstrapStatus(c.text);
    EXPECT_EQ(st.finished, c.finished);
    EXPECT_EQ(st.percent, c.percent);
    EXPECT_EQ(st.summary, c.summary);
  }
}

TEST(SentConnectCircuit, Table) {
  struct Case {
    const char* reply;
    std::size_t rawLines;
    std::optional<std::uint64_t> circ;
  };
  const Case cases[] = {
      {"STREAM 12 SENTCONNECT 7 host:443", 1, 7},
      {"STREAM 12 SUCCEEDED 7 host:443", 1, std::nullopt},
      {"STREAM 12 SENTCONNECT x host:443", 1, std::nullopt},
      {"STREAM 12 SENTCONNECT", 1, std::nullopt},
      {"CIRC 7 BUILT", 1, std::nullopt},
      {"STREAM 12 SENTCONNECT 7 host:443", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(sentConnectCircuit(c.reply, c.rawLines), c.circ);
  }
}

constexpr std::string_view kSuffix = ":cloistra:0123456789abcdef0123456789abcdef";

TEST(FilterCircuitStatus, KeepsOnlyTheBrowsersCircuits) {
  std::vector<std::string> raw = {
      "250+circuit-status=",
      "7 BUILT $A~a,$B~b PURPOSE=GENERAL SOCKS_USERNAME=\"u\" "
      "SOCKS_PASSWORD=\"p:cloistra:0123456789abcdef0123456789abcdef\"",
      "8 BUILT $C~c SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"isolation:42\"",
      "9 BUILT $D~d SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"p:cloistra:ffffffffffffffffffffffffffffffff\"",
      "x BUILT SOCKS_PASSWORD=\"p:cloistra:0123456789abcdef0123456789abcdef\"",
      "10 BUILT",
      ".",
      "250 OK",
  };
  auto list = filterCircuitStatus(raw, kSuffix);
  ASSERT_TRUE(list);
  EXPECT_THAT(list->circs,
              ElementsAre("7 BUILT $A~a,$B~b PURPOSE=GENERAL SOCKS_USERNAME=\"u\" SOCKS_PASSWORD=\"p\""));
  EXPECT_THAT(list->ids, ElementsAre(7u));
}

TEST(FilterCircuitStatus, ShortReplyKeepsThePreviousList) {
  EXPECT_FALSE(filterCircuitStatus({"250-circuit-status=", "250 OK"}, kSuffix));
  EXPECT_FALSE(filterCircuitStatus({"552 Unrecognized key \"circuit-status\""}, kSuffix));
  auto empty = filterCircuitStatus({"250+circuit-status=", ".", "250 OK"}, kSuffix);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->circs.empty());
}

}  // namespace
}  // namespace cloistra::vesk
