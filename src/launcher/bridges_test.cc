/*
 * Tables pin down which custom bridge text is taken and which is refused: a good input is compared
 * with its exact normalised output, a bad one with its exact message. The good table runs twice,
 * the second time under a Turkish locale, because recognising the bridge word must not depend on
 * the user's locale.
 */
#include "launcher/bridges.h"

#include <gtest/gtest.h>

#include "core/locale_testing.h"

namespace cloistra::ui {
namespace {

TEST(ValidateBridgeLines, NormalisesGoodLines) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"blank line, own bridge word, bare address",
       "\nbridge quenn 192.0.2.1:443 cert=x\n  192.0.2.2:443  \n",
       "bridge quenn 192.0.2.1:443 cert=x\nBridge 192.0.2.2:443"},
      {"transport with address", "tarvin 192.0.2.3:80 ABCD", "Bridge tarvin 192.0.2.3:80 ABCD"},
      {"IPv6 address", "[2001:db8::1]:443", "Bridge [2001:db8::1]:443"},
      {"bridge word in any case, unchecked", "BrIdGe anything at all", "BrIdGe anything at all"},
      {"bridge word in capitals", "BRIDGE 192.0.2.2:443", "BRIDGE 192.0.2.2:443"},
      {"nothing", " \n\t\n", ""},
  };
  // An ASSERT inside the lambda returns only from the lambda, so a failure in the first pass still
  // lets the second one run.
  auto check = [&] {
    for (const Case& c : cases) {
      auto got = ValidateBridgeLines(c.in);
      ASSERT_TRUE(got) << c.name << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  };
  check();

  // The dialog runs under the user's locale, which the toolkit sets; under a
  // Turkish one "I" has no single-byte lower case, and the bridge word has one.
  testutil::TurkishLocale tr;
  // Skipping comes after the first pass, so its failures are already recorded and still count.
  if (!tr.Active()) GTEST_SKIP() << "no Turkish locale could be had (the locales package)";
  check();
}

TEST(ValidateBridgeLines, RefusesBadLinesWithTheirMessage) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"quenn 192.0.2.1", "invalid Bridge: 'quenn 192.0.2.1', bad IP/port"},
      {"192.0.2.1", "invalid Bridge: '192.0.2.1', missing port"},
      {"2001:db8::1", "invalid Bridge: '2001:db8::1', missing port"},
      {"example.com:443", "invalid Bridge IP/port: example.com:443"},
      {"meek 192.0.2.1:443", "invalid Bridge: 'meek 192.0.2.1:443', unknown transport: meek"},
      {"Quenn 192.0.2.1:443", "invalid Bridge: 'Quenn 192.0.2.1:443', unknown transport: Quenn"},
      {"quenn", "invalid Bridge: 'quenn', missing IP"},
      {"tarvin example.com:80", "invalid Bridge: 'tarvin example.com:80'"},
      // The first bad line decides, even after good ones.
      {"192.0.2.2:443\nquenn 192.0.2.1\n192.0.2.9", "invalid Bridge: 'quenn 192.0.2.1', bad IP/port"},
  };
  for (const Case& c : cases) {
    auto got = ValidateBridgeLines(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().What(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace cloistra::ui
