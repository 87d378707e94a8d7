/*
 * Tests the asset store against the files linked into the test program, and ReadEntry against gzip
 * members built here. The store's tests cover name matching, the exact contents of several files
 * and the independence of returned buffers. For ReadEntry, the gz helper makes one good member and
 * four of the damaged inputs are copies of it with a single change, so each message can be tied to
 * one kind of damage.
 */
#include "data/asset.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

namespace cloistra::data {
namespace {

// A name is matched as a whole string: no "./" or leading slash is stripped, no case is folded,
// and a folder such as ui is not an entry. The empty name leaves two spaces in its message, one
// from each side of nothing.
TEST(Asset, NamesAreExactExceptForBackslashes) {
  struct Case {
    const char* name;
    const char* error;  // nullptr: found
  } cases[] = {
      {"version", nullptr},
      {"ui\\channels.json", nullptr},
      {"./version", "Asset ./version not found"},
      {"/version", "Asset /version not found"},
      {"Version", "Asset Version not found"},
      {"ui", "Asset ui not found"},
      {"installer", "Asset installer not found"},
      {"", "Asset  not found"},
  };
  for (const auto& c : cases) {
    auto r = Asset(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
  EXPECT_EQ(Asset("ui\\channels.json").value(), Asset("ui/channels.json").value());
}

TEST(Asset, FixedContents) {
  EXPECT_EQ(Asset("version").value(), "0.0.16\n");
  std::string rev = Asset("revision").value();
  // Twelve lower-case hex digits and a newline make 13 bytes. A wrong size stops the test here,
  // before back() could be called on an empty string.
  ASSERT_EQ(rev.size(), 13u);
  EXPECT_EQ(rev.back(), '\n');
  for (char c : rev.substr(0, 12)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << rev;

  auto channels = nlohmann::json::parse(Asset("ui/channels.json").value());
  EXPECT_EQ(channels, nlohmann::json::parse(R"({"linux64":["release","alpha"]})"));
  auto locales = nlohmann::json::parse(Asset("ui/locales.json").value());
  std::vector<std::string> want{"en-US", "ar", "de", "es-ES", "fa", "fr", "it", "ja",
                                "ko",    "nl", "pl", "pt-PT", "ru", "tr", "vi", "zh-CN"};
  EXPECT_EQ(locales["release"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(locales["alpha"].get<std::vector<std::string>>(), want);
}

TEST(Asset, EveryCallReturnsItsOwnBuffer) {
  std::string a = Asset("version").value();
  std::string b = Asset("version").value();
  // If calls shared a buffer, this write would show in b or in the later call.
  a[0] = 'X';
  EXPECT_EQ(b, "0.0.16\n");
  EXPECT_EQ(Asset("version").value(), "0.0.16\n");
}

std::vector<unsigned char> gz(const std::string& s) {
  z_stream zs{};
  // 31 is the largest window, 15, plus 16 for the gzip wrapper that ReadEntry expects.
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&zs, s.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // One call finishes the stream only if the output has room for all of it, which is why the
  // buffer is sized from deflateBound with 32 bytes to spare.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(ReadEntry, DamagedMembersFailWithTheEntryName) {
  std::string text(5000, 'a');
  // 7919 leaves 15 when divided by 26, so the text runs a, p, e, t and on through all 26 letters
  // before it repeats.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto good = gz(text);
  ASSERT_EQ(ReadEntry("x", good).value(), text);

  auto badHeader = good;
  badHeader[0] = 0;
  auto badCrc = good;
  // The trailer is four bytes of CRC and then four of length, so the sixth byte from the end lies
  // in the CRC.
  badCrc[badCrc.size() - 6] ^= 0xff;
  auto truncated = good;
  truncated.resize(truncated.size() / 2);
  auto trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* error;
  } cases[] = {
      {"bad header", badHeader, "Read \"x\": gzip: invalid header"},
      {"bad checksum", badCrc, "Read \"x\": gzip: invalid checksum"},
      {"truncated", truncated, "Read \"x\": unexpected EOF"},
      {"trailing garbage", trailing, "Read \"x\": gzip: trailing data after member"},
      {"empty", {}, "Read \"x\": gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = ReadEntry("x", c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().What(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace cloistra::data
