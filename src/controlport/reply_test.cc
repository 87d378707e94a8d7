/*
 * Checks the reply decoder on whole buffers and on single lines, and the functions that build
 * error texts and wire lines. Two tables drive DecodeResponse: one holds replies that must decode
 * completely, with the parts of the result spelled out, the other holds input that must fail with
 * an exact error. Further tests cover partial input, bytes left after the first reply, relaying,
 * and reuse of one decoder.
 */
#include "controlport/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::controlport {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// data and raw differ for a block: data has it as one entry with an LF after each line, raw has
// one entry per line plus the closing dot.
struct DecodeCase {
  const char* name;
  std::string input;
  std::string reply;
  std::vector<std::string> data;
  std::vector<std::string> raw;
  int code;
};

class DecodeOk : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeOk, Decodes) {
  const auto& c = GetParam();
  auto r = DecodeResponse(c.input);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->has_value());
  const Response& resp = (*r)->resp;
  // The rows hold a single reply each, so no byte may be left over.
  EXPECT_EQ((*r)->consumed, c.input.size());
  EXPECT_EQ(resp.Code(), c.code);
  EXPECT_EQ(resp.Reply, c.reply);
  EXPECT_EQ(resp.Data, c.data);
  EXPECT_EQ(resp.RawLines, c.raw);
}

// A block line loses one leading dot, so ..b arrives as .b, and 250 OK inside a block is data, not
// the final line. The last argument names each test after its row, so row names must be unique and
// free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Replies, DecodeOk,
    ::testing::Values(
        DecodeCase{"SingleLine", "250 OK\r\n", "OK", {}, {"250 OK"}, 250},
        DecodeCase{"BareLf", "250 OK\n", "OK", {}, {"250 OK"}, 250},
        DecodeCase{"EmptyText", "250 \r\n", "", {}, {"250 "}, 250},
        DecodeCase{"MidLines",
                   "250-version=1\r\n250-x=y z\r\n250 OK\r\n",
                   "OK",
                   {"version=1", "x=y z"},
                   {"250-version=1", "250-x=y z", "250 OK"},
                   250},
        DecodeCase{"DataBlockWithDotStuffing",
                   "250+k=\r\na\r\n..b\r\n.\r\n250 OK\r\n",
                   "OK",
                   {"k=", "a\n.b\n"},
                   {"250+k=", "a", ".b", ".", "250 OK"},
                   250},
        DecodeCase{"EmptyDataBlock", "250+k=\r\n.\r\n250 OK\r\n", "OK", {"k=", ""}, {"250+k=", ".", "250 OK"}, 250},
        DecodeCase{"BlockLineThatLooksLikeAFinalLine",
                   "250+k=\r\n250 OK\r\n.\r\n250 OK\r\n",
                   "OK",
                   {"k=", "250 OK\n"},
                   {"250+k=", "250 OK", ".", "250 OK"},
                   250},
        DecodeCase{"Event", "650 STREAM 1 NEW 0 a:1\r\n", "STREAM 1 NEW 0 a:1", {}, {"650 STREAM 1 NEW 0 a:1"}, 650},
        DecodeCase{"ErrorReply", "552 Unrecognized key \"x\"\r\n", "Unrecognized key \"x\"", {},
                   {"552 Unrecognized key \"x\""}, 552}),
    [](const auto& info) { return info.param.name; });

struct BadCase {
  const char* name;
  std::string input;
  std::string error;
};

class DecodeBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeBad, Fails) {
  auto r = DecodeResponse(GetParam().input);
  ASSERT_FALSE(r) << "decoded";
  EXPECT_EQ(r.error().What(), GetParam().error);
}

// TruncatedByCr has four bytes before the LF, but the CR is dropped first and three are too few.
// LongLineWithoutEnd needs kMaxLineLen + 2 bytes because an unfinished line may be one byte over
// the limit. In LongLine the code and its blank push a text of kMaxLineLen bytes over it.
INSTANTIATE_TEST_SUITE_P(
    Replies, DecodeBad,
    ::testing::Values(BadCase{"CodeChanged", "250-x\r\n251 y\r\n", "status code changed: 251 != 250"},
                      BadCase{"BadSeparator", "250?x\r\n", "invalid separator: '?'"},
                      BadCase{"NonPrintableSeparator", "250\x01x\r\n", "invalid separator: '\\x01'"},
                      BadCase{"Truncated", "25\r\n", "truncated response: '25'"},
                      BadCase{"TruncatedByCr", "250\r\n", "truncated response: '250'"},
                      BadCase{"CodeBelow100", "099 x\r\n", "invalid status code: '099'"},
                      BadCase{"CodeNotDigits", "2a0 x\r\n", "invalid status code: '2a0'"},
                      BadCase{"SignedCode", "+25 x\r\n", "invalid status code: '+25'"},
                      BadCase{"LongLineWithoutEnd", std::string(kMaxLineLen + 2, 'a'), "response line too long"},
                      BadCase{"LongLine", "250 " + std::string(kMaxLineLen, 'a') + "\n", "response line too long"},
                      // A million empty block lines cost little on the wire but
                      // would cost far more held in memory.
                      BadCase{"FloodOfEmptyBlockLines", "250+k=\n" + std::string(1100000, '\n'),
                              "response too large"}),
    [](const auto& info) { return info.param.name; });

// Incomplete input is no error: the result holds an empty optional, which tells the caller to read
// on. The last input has closed its block but still lacks the final line.
TEST(DecodeResponse, NeedsMoreUntilTheFinalLine) {
  for (std::string partial : {"", "250", "250-x\r\n250 O", "250+k=\r\na\r\n", "250+k=\r\n.\r\n"}) {
    auto r = DecodeResponse(partial);
    ASSERT_TRUE(r) << partial << ": " << r.error().What();
    EXPECT_FALSE(r->has_value()) << partial;
  }
}

TEST(WireLines, BlockLinesGetTheirEscapingDotBack) {
  // The last row mixes mid lines, which take one Data entry, with blocks, which take two, so
  // WireLines must keep its index in step to reach the empty block of m=. Its line of three dots
  // is stored as two and gets the third back.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> wire;
  } cases[] = {
      {"plain", "250-a=1\r\n250 OK\r\n", {"250-a=1", "250 OK"}},
      {"dotted block line", "250+k=\r\na\r\n..b\r\n.\r\n250 OK\r\n", {"250+k=", "a", "..b", ".", "250 OK"}},
      {"a block line that is one dot", "250+k=\r\n..\r\nx\r\n.\r\n250 OK\r\n", {"250+k=", "..", "x", ".", "250 OK"}},
      {"two blocks among mid lines",
       "250-a=1\r\n250+k=\r\n...\r\n.\r\n250-b=2\r\n250+m=\r\n.\r\n250 OK\r\n",
       {"250-a=1", "250+k=", "...", ".", "250-b=2", "250+m=", ".", "250 OK"}},
  };
  for (const auto& c : cases) {
    auto r = DecodeResponse(c.input);
    ASSERT_TRUE(r && r->has_value()) << c.name;
    EXPECT_EQ(WireLines((*r)->resp), c.wire) << c.name;
    // What the relay sends decodes to the same reply again.
    std::string again;
    // WireLines leaves out the line ends, and the decoder needs them to find the lines.
    for (const auto& l : WireLines((*r)->resp)) again += l + "\r\n";
    auto back = DecodeResponse(again);
    ASSERT_TRUE(back && back->has_value()) << c.name;
    EXPECT_EQ((*back)->resp.Data, (*r)->resp.Data) << c.name;
  }
}

TEST(DecodeResponse, ConsumesOnlyTheFirstReply) {
  auto r = DecodeResponse("250 first\r\n650 ev\r\n");
  ASSERT_TRUE(r && r->has_value());
  // "250 first" is 9 bytes and its CR LF 2 more; the event behind it stays for the next call.
  EXPECT_EQ((*r)->consumed, 11u);
  EXPECT_EQ((*r)->resp.Reply, "first");
}

TEST(StatusError, Texts) {
  // Text() puts the code in front of the message, so an unknown code appears twice. In the escaped
  // rows ESC, BEL and CR turn into \x1b, \x07 and \x0d, while the printable characters between
  // them stay.
  struct {
    int code;
    std::string reply;
    std::string text;
  } cases[] = {
      {250, "OK", "250 OK: OK"},
      {251, "x", "251 Operation was unnecessary: x"},
      {514, "y", "514 Authentication required: y"},
      {550, "z", "550 Unspecified Vesk error: z"},
      {552, "Unrecognized key", "552 Unrecognized entity: Unrecognized key"},
      {650, "ev", "650 Asynchronous event notification: ev"},
      {599, "what", "599 Unknown status code (599): what"},
      {100, "", "100 Unknown status code (100): "},
      // The text reaches the log, the terminal and the error box.
      {552, "a\x1b]0;x\x07\rb", "552 Unrecognized entity: a\\x1b]0;x\\x07\\x0db"},
      {599, "\x9b", "599 Unknown status code (599): \\x9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeStatusError(c.code, c.reply).Text(), c.text);
}

TEST(StatusError, ReplyKeepsTheDaemonsBytes) {
  // What a caller parses or relays is the line as it came; only the error
  // text is made printable.
  auto r = DecodeResponse("552 a\x1b" "b\r\n");
  ASSERT_TRUE(r && r->has_value());
  // The literal is split because a hex escape takes in all hex digits after it, and b is one.
  EXPECT_EQ((*r)->resp.Reply, "a\x1b" "b");
  EXPECT_THAT((*r)->resp.RawLines, ElementsAre("552 a\x1b" "b"));
  EXPECT_EQ((*r)->resp.Err.Text(), "552 Unrecognized entity: a\\x1b" "b");
}

TEST(Response, OkOnlyForSuccessCodes) {
  // Ok() looks at the code alone, so an otherwise empty Response will do. An event's 650 does not
  // count as success.
  auto code = [](int c) {
    Response r;
    r.Err.Code = c;
    return r.Ok();
  };
  EXPECT_TRUE(code(250));
  EXPECT_TRUE(code(251));
  EXPECT_FALSE(code(252));
  EXPECT_FALSE(code(650));
  EXPECT_FALSE(code(515));
}

TEST(ResponseDecoder, ReusableAfterTake) {
  ResponseDecoder d;
  ASSERT_TRUE(d.AddLine("250-a").value() == false);
  ASSERT_TRUE(d.AddLine("250 OK").value());
  EXPECT_THAT(d.Take().Data, ElementsAre("a"));
  // A new reply may use another code.
  ASSERT_TRUE(d.AddLine("552 no").value());
  Response r = d.Take();
  EXPECT_EQ(r.Code(), 552);
  EXPECT_THAT(r.Data, IsEmpty());
}

}  // namespace
}  // namespace cloistra::controlport
