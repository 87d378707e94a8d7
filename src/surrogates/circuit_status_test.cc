/*
 * Checks the two circuit-status parsers on literal daemon text, with no daemon running. The cases
 * cover which events yield a circuit id, which circuits survive the suffix filter and in what
 * form, and how a reply too short to parse differs from a list with no circuits.
 */
#include "surrogates/circuit_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::surrogates {
namespace {

using ::testing::ElementsAre;

TEST(SentConnectCircuit, Table) {
  struct Case {
    const char* reply;
    std::size_t rawLines;
    std::optional<std::uint64_t> circ;
  };
  // The last row repeats the first row's text with two raw lines, so the line count alone makes it
  // fail.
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
  // Only circuit 7 qualifies: 8 lacks the suffix, 9 has another tag, x has the right suffix but no
  // numeric id, and 10 has no password.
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
  // Three raw lines are enough to count as a list, so this yields an empty list, not nothing.
  auto empty = filterCircuitStatus({"250+circuit-status=", ".", "250 OK"}, kSuffix);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->circs.empty());
}

}  // namespace
}  // namespace cloistra::surrogates
