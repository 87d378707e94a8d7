/*
 * Checks the keyed hash and the comparison used for cookie authentication. SafeCookieHmac is held
 * against a published test vector and against itself with changed input, while SafeCookieEqual
 * gets values that differ in one byte or in length.
 */
#include "controlport/safecookie.h"

#include <gtest/gtest.h>

#include <string>

namespace cloistra::controlport {
namespace {

// Returns a view, not a copy, so the string behind it must outlive the use.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string hex(std::span<const std::byte> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += digits[static_cast<unsigned>(x) >> 4];
    out += digits[static_cast<unsigned>(x) & 15];
  }
  return out;
}

TEST(SafeCookieHmac, MatchesRfc4231WithMessageSplitAcrossTheThreeParts) {
  // RFC 4231 test case 2; the split shows the parts are hashed in order.
  auto h = SafeCookieHmac("Jefe", bytes("what do ya"), bytes(" want for "), bytes("nothing?"));
  EXPECT_EQ(hex(h), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  auto swapped = SafeCookieHmac("Jefe", bytes(" want for "), bytes("what do ya"), bytes("nothing?"));
  EXPECT_NE(hex(swapped), hex(h));
}

// Only the key differs between the two calls, so unequal hashes show that the direction constant
// takes effect.
TEST(SafeCookieHmac, DirectionsGiveDifferentHashes) {
  std::string cookie(32, 'c'), cn(32, 'n'), sn(32, 's');
  auto s2c = SafeCookieHmac(kSafeCookieServerToController, bytes(cookie), bytes(cn), bytes(sn));
  auto c2s = SafeCookieHmac(kSafeCookieControllerToServer, bytes(cookie), bytes(cn), bytes(sn));
  EXPECT_NE(hex(s2c), hex(c2s));
}

// Differences at both ends catch a comparison that skips the first or last byte.
TEST(SafeCookieEqual, ComparesWholeValue) {
  std::string a(32, 'x');
  std::string lastDiffers = a, firstDiffers = a;
  lastDiffers.back() = 'y';
  firstDiffers.front() = 'y';
  EXPECT_TRUE(SafeCookieEqual(bytes(a), bytes(a)));
  EXPECT_FALSE(SafeCookieEqual(bytes(a), bytes(lastDiffers)));
  EXPECT_FALSE(SafeCookieEqual(bytes(a), bytes(firstDiffers)));
  // The temporary from substr lives until the full expression ends, so the span stays valid during
  // the call. All 31 bytes match, so only the length can tell the two apart.
  EXPECT_FALSE(SafeCookieEqual(bytes(a), bytes(a.substr(0, 31))));
}

}  // namespace
}  // namespace cloistra::controlport
