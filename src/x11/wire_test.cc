/*
 * Checks the wire functions against hand-written bytes in both byte orders. Most tests walk a
 * table whose rows give the input and either the expected fields or the exact error text. Decoders
 * return two layers, so the loops first ask whether decoding failed, then whether it wants more
 * bytes, and only then look at the value.
 */
#include "x11/wire.h"

#include <gtest/gtest.h>

#include "x11/testutil/testutil.h"

namespace cloistra::x11 {
namespace {

using testing::AsBytes;
using testing::Hex;

// Copies by explicit size, so zero bytes survive and gtest can compare and print the result as a
// string.
std::string str(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(WireTest, IntegersFollowTheByteOrder) {
  std::string b = Hex("01 02 03 04");
  const auto* p = AsBytes(b).data();
  EXPECT_EQ(Get16(ByteOrder::kBig, p), 0x0102);
  EXPECT_EQ(Get16(ByteOrder::kLittle, p), 0x0201);
  EXPECT_EQ(Get32(ByteOrder::kBig, p), 0x01020304u);
  EXPECT_EQ(Get32(ByteOrder::kLittle, p), 0x04030201u);
  std::array<std::byte, 4> out{};
  Put32(ByteOrder::kBig, out.data(), 0x01020304u);
  EXPECT_EQ(str(out), b);
  // The value is the byte-reversed one, so both orders must produce the same four bytes 01 02 03
  // 04.
  Put32(ByteOrder::kLittle, out.data(), 0x04030201u);
  EXPECT_EQ(str(out), b);
}

TEST(WireTest, ClientSetup) {
  struct Case {
    const char* name;
    std::string in;
    bool needMore;
    // An empty string means both steps must succeed.
    std::string err;  // of parsing, or of the version check
    ByteOrder order;
    std::size_t auth;
  };
  // In the first two rows the lengths are 0x12 and 0x10, that is 18 and 16; 18 needs 2 bytes of
  // padding and 16 none, giving 36. Lengths 1 and 5 need 3 each, giving 12. The "short" row has 11
  // bytes, one less than the fixed part.
  const Case cases[] = {
      {"little", Hex("6c 00 0b00 0000 1200 1000 0000"), false, "", ByteOrder::kLittle, 18 + 2 + 16},
      {"big", Hex("42 00 000b 0000 0012 0010 0000"), false, "", ByteOrder::kBig, 18 + 2 + 16},
      {"no auth", Hex("6c 00 0b00 0000 0000 0000 0000"), false, "", ByteOrder::kLittle, 0},
      {"odd lengths pad both", Hex("42 00 000b 0000 0001 0005 0000"), false, "", ByteOrder::kBig, 1 + 3 + 5 + 3},
      {"short", Hex("6c 00 0b00 0000 0000 0000 00"), true, "", ByteOrder::kLittle, 0},
      {"bad byte order", Hex("6d 00 0b00 0000 0000 0000 0000"), false, "unable to determine byte order", {}, 0},
      {"minor 1", Hex("6c 00 0b00 0100 0000 0000 0000"), false, "unsupported X protocol: 11.1", {}, 0},
      {"version 10", Hex("42 00 000a 0000 0000 0000 0000"), false, "unsupported X protocol: 10.0", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseClientSetup(AsBytes(c.in));
    if (!d) {
      // A row that expects success has an empty err, so an unexpected parse failure shows up here
      // as a mismatch.
      EXPECT_EQ(d.error().What(), c.err);
      continue;
    }
    if (c.needMore) {
      EXPECT_FALSE(d->has_value());
      continue;
    }
    ASSERT_TRUE(d->has_value());
    auto v = CheckProtocolVersion(**d);
    // The version rows get this far because parsing accepts any version; only the check afterwards
    // refuses it.
    EXPECT_EQ(v ? "" : v.error().What(), c.err);
    // Rows with an error leave order and auth at placeholder values, so those must not be
    // compared.
    if (!c.err.empty()) continue;
    EXPECT_EQ((*d)->order, c.order);
    EXPECT_EQ((*d)->AuthSize(), c.auth);
  }
}

TEST(WireTest, ServerSetupStatus) {
  // The temporary string lives until the end of this statement, which is enough because the
  // decoded struct holds numbers and no view of the input.
  auto d = ParseServerSetup(ByteOrder::kBig, AsBytes(Hex("00 05 000b 0000 0102")));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->status, 0);
  // The length is the last two bytes, 0x0102 units or 1032 bytes.
  EXPECT_EQ((*d)->extraSize, 0x102u * 4);
  struct Case {
    std::uint8_t status;
    std::string err;
  } cases[] = {{1, ""},
               {0, "X11 server refused connection"},
               {2, "X11 server requires additional authentication"},
               {7, "X11 server returned unknown connection status: 7"}};
  for (const auto& c : cases) {
    auto s = CheckServerSetupStatus(c.status);
    // The cast makes gtest print the status as a number; a uint8_t would be printed as a
    // character.
    EXPECT_EQ(s ? "" : s.error().What(), c.err) << int(c.status);
  }
}

TEST(WireTest, RequestHeader) {
  struct Case {
    const char* name;
    ByteOrder order;
    bool bigRequests;  // enabled by the client before
    std::string in;
    std::string err;
    bool needMore;
    std::size_t header;
    std::uint64_t body;
  };
  // Body sizes are units times 4 less the header: 3 units give 12 - 4 = 8, and 5 extended units
  // give 20 - 8 = 12. The same bytes with length 0 and 5 after it decode when big requests are
  // enabled and are refused when they are not. An extended length of 2 is the smallest accepted,
  // with 1 and 0 just below it.
  const Case cases[] = {
      {"length 1 has no body", ByteOrder::kLittle, false, Hex("2b 00 0100"), "", false, 4, 0},
      {"length 3", ByteOrder::kLittle, false, Hex("62 00 0300"), "", false, 4, 8},
      {"big-endian", ByteOrder::kBig, false, Hex("62 00 0003"), "", false, 4, 8},
      {"extended", ByteOrder::kLittle, true, Hex("48 02 0000 05000000"), "", false, 8, 12},
      {"extended big-endian", ByteOrder::kBig, true, Hex("48 02 0000 00010000"), "", false, 8, 0x10000u * 4 - 8},
      {"extended of 2 is empty", ByteOrder::kBig, true, Hex("48 02 0000 00000002"), "", false, 8, 0},
      {"largest extended", ByteOrder::kLittle, true, Hex("48 02 0000 ffffffff"), "", false, 8, 0xffffffffull * 4 - 8},
      {"extended of 1", ByteOrder::kLittle, true, Hex("48 02 0000 01000000"), "invalid X11 request length: 4", false,
       0, 0},
      {"extended of 0", ByteOrder::kBig, true, Hex("48 02 0000 00000000"), "invalid X11 request length: 0", false, 0,
       0},
      {"length 0 before big requests are enabled", ByteOrder::kLittle, false, Hex("48 02 0000 05000000"),
       "invalid X11 request length: 0", false, 0, 0},
      {"length 1 with big requests enabled", ByteOrder::kBig, true, Hex("2b 00 0001"), "", false, 4, 0},
      {"three bytes", ByteOrder::kLittle, false, Hex("2b 00 01"), "", true, 0, 0},
      {"extended without its length", ByteOrder::kLittle, true, Hex("48 02 0000 050000"), "", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseRequestHeader(c.order, c.bigRequests, AsBytes(c.in));
    // Stops the test on a mismatch, since the code below reads either the error or the value; the
    // message shows an error that was not expected.
    ASSERT_EQ(d.has_value(), c.err.empty()) << (d ? "" : d.error().What());
    if (!d) {
      EXPECT_EQ(d.error().What(), c.err);
      continue;
    }
    // A missing byte is not an error: three bytes of a plain header, or seven of an extended one,
    // must give an empty optional.
    ASSERT_EQ(d->has_value(), !c.needMore);
    if (c.needMore) continue;
    EXPECT_EQ((*d)->opcode, static_cast<std::uint8_t>(c.in[0]));
    EXPECT_EQ((*d)->headerSize, c.header);
    EXPECT_EQ((*d)->bodySize, c.body);
  }
}

TEST(WireTest, ServerMessageExtraOnlyForRepliesAndGenericEvents) {
  struct Case {
    std::uint8_t kind;
    // Kinds 34 and 36 sit on either side of the generic event 35, so a range test in place of an
    // exact match would fail here.
    std::uint64_t extra;
  } cases[] = {{0, 0}, {1, 0x0a0b0c0dull * 4}, {35, 0x0a0b0c0dull * 4}, {2, 0}, {34, 0}, {36, 0}};
  for (const auto& c : cases) {
    // Every kind gets the same nonzero bytes 4 to 7, so an extra size of 0 shows that the decoder
    // ignored them. The 8 bytes and 24 zeros make exactly 32.
    std::string m = Hex("00 00 1234 0a0b0c0d") + std::string(24, '\0');
    m[0] = static_cast<char>(c.kind);
    auto d = ParseServerMessage(ByteOrder::kBig, AsBytes(m));
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->kind, c.kind);
    EXPECT_EQ((*d)->seq, 0x1234);
    EXPECT_EQ((*d)->extraSize, c.extra) << int(c.kind);
  }
  // One byte short of a message. Its first byte would make it a reply, but the size is checked
  // before the kind.
  auto shortMsg = ParseServerMessage(ByteOrder::kBig, AsBytes(std::string(31, '\1')));
  ASSERT_TRUE(shortMsg);
  EXPECT_FALSE(shortMsg->has_value());
}

TEST(WireTest, QueryExtensionName) {
  struct Case {
    const char* name;
    ByteOrder order;
    std::string body;
    std::string want;  // or the error
    bool ok;
  };
  // "MIT-SHM" has 7 bytes and one of padding, which must not show up in the name. In the row with
  // length 9 the body has 4 + 7 = 11 bytes, the two numbers its error reports. An empty name is
  // valid at this level.
  const Case cases[] = {
      {"padded", ByteOrder::kLittle, Hex("0700 0000") + "MIT-SHM" + std::string(1, '\0'), "MIT-SHM", true},
      {"big-endian", ByteOrder::kBig, Hex("0005 0000") + "XTEST" + std::string(3, '\0'), "XTEST", true},
      {"empty name", ByteOrder::kBig, Hex("0000 0000"), "", true},
      {"name past the body", ByteOrder::kLittle, Hex("0900 0000") + "MIT-SHM",
       "X11 QueryExtension body too short: 11 bytes for a name of 9 bytes", false},
      {"no room for the length", ByteOrder::kLittle, Hex("07"), "X11 QueryExtension body too short: 1 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseQueryExtensionName(c.order, AsBytes(c.body));
    ASSERT_EQ(r.has_value(), c.ok);
    // want holds the name or the error text; the ok check above has already settled which one is
    // being compared.
    EXPECT_EQ(r ? std::string(*r) : r.error().What(), c.want);
  }
}

TEST(WireTest, MessagesTheSurrogateMakes) {
  // Opcode 130 is 0x82 and lands at byte 10; the 21 zeros after it complete the 32 bytes. Of the
  // fields set, only the sequence number changes with the byte order.
  EXPECT_EQ(str(BadRequestError(ByteOrder::kLittle, 0x1234, 130)),
            Hex("00 01 3412 00000000 0000 82") + std::string(21, '\0'));
  EXPECT_EQ(str(BadRequestError(ByteOrder::kBig, 0x1234, 130)),
            Hex("00 01 1234 00000000 0000 82") + std::string(21, '\0'));
  // Byte 8, the "present" flag, lies within the 28 zeros.
  EXPECT_EQ(str(QueryExtensionNotPresentReply(ByteOrder::kLittle, 0x0102)), Hex("01 00 0201") + std::string(28, '\0'));
  EXPECT_EQ(str(QueryExtensionNotPresentReply(ByteOrder::kBig, 0x0102)), Hex("01 00 0102") + std::string(28, '\0'));
  // 0x7f is opcode 127, and the length of 1 unit covers the header alone.
  EXPECT_EQ(str(NoOperationRequest(ByteOrder::kLittle)), Hex("7f 00 0100"));
  EXPECT_EQ(str(NoOperationRequest(ByteOrder::kBig)), Hex("7f 00 0001"));
}

}  // namespace
}  // namespace cloistra::x11
