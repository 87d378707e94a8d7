/*
 * Exercises the text codecs mostly through tables of input and expected output, with nullopt
 * standing for rejected input. Quote and Unquote are also checked as inverses over every byte
 * value, and the hex functions on a short round trip. The error tests compare exact texts, so
 * rewording a message or changing the order of checks in HexDecode shows up here.
 */
#include "controlport/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::controlport {
namespace {

using ::testing::ElementsAre;

TEST(SplitFields, KeepsQuotedBlanksAndDropsEmptyFields) {
  EXPECT_THAT(SplitFields("  a  SUMMARY=\"x y\" b\t"), ElementsAre("a", "SUMMARY=\"x y\"", "b"));
  EXPECT_THAT(SplitFields("K=\"open"), ElementsAre("K=\"open"));
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

// The empty fields expected here are what sets SplitQuoted apart from SplitFields. The last check
// swaps in another quote and separator, to show that neither is hard-wired.
TEST(SplitQuoted, Cases) {
  struct {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"a b c", {"a", "b", "c"}},
      {"one", {"one"}},
      {"", {""}},
      {"a  b", {"a", "", "b"}},
      {"a ", {"a", ""}},
      {R"(AUTH METHODS=NULL COOKIEFILE="/a b/c")", {"AUTH", "METHODS=NULL", R"(COOKIEFILE="/a b/c")"}},
      {R"("x y" z)", {R"("x y")", "z"}},
      {R"(open "quote never closes)", {"open", R"("quote never closes)"}},
      {"\xc3\xa9 \xe2\x82\xac", {"\xc3\xa9", "\xe2\x82\xac"}},
  };
  // The input is streamed so that a failure names the table row.
  for (const auto& c : cases) EXPECT_EQ(SplitQuoted(c.in, '"', ' '), c.out) << c.in;
  EXPECT_THAT(SplitQuoted("a,'b,c',d", '\'', ','), ElementsAre("a", "'b,c'", "d"));
}

TEST(Unquote, Cases) {
  struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\n\t\r")", "\n\t\r"},
      {R"("\101\x42")", "AB"},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\U0001F600")", "\xf0\x9f\x98\x80"},
      {R"(unquoted)", std::nullopt},
      {R"("open)", std::nullopt},
      {R"(")", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("trailing\")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\uD800")", std::nullopt},
      {"\"new\nline\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Unquote(c.in), c.out) << c.in;
}

TEST(Quote, OneLineOfPrintableTextThatUnquotesBack) {
  EXPECT_EQ(Quote("0.4.8.9"), R"("0.4.8.9")");
  // Bytes without a named escape come out in octal: 0x1b is 033, 0xc3 is 303 and 0xa9 is 251.
  EXPECT_EQ(Quote("a\"b\\c\r\n\t\x1b\xc3\xa9"), R"("a\"b\\c\r\n\t\033\303\251")");
  std::string every;
  // Built byte by byte, so the zero byte is included and does not end the string.
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  std::string q = Quote(every);
  for (unsigned char c : q) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
  EXPECT_EQ(Unquote(q), every);
}

TEST(Hex, RoundTripAndErrors) {
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xff", 3)), "007fff");
  auto d = HexDecode("007FfF");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data()), d->size()), std::string("\x00\x7f\xff", 3));
  EXPECT_TRUE(HexDecode("")->empty());
  // "ab" decodes and "c" is a valid digit, so the missing partner is the first error found.
  EXPECT_EQ(HexDecode("abc").error().What(), "odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().What(), "invalid hex digit at offset 0");
  EXPECT_EQ(HexDecode("0g").error().What(), "invalid hex digit at offset 1");
}

}  // namespace
}  // namespace cloistra::controlport
