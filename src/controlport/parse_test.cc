// PROTOCOLINFO and SOCKS listener replies, decoded from the daemon's bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlport/conn.h"

namespace cloistra::controlport {
namespace {

using ::testing::ElementsAre;

// EXPECT_TRUE records a failure but lets the function go on, so the return tests again and hands
// back an empty Response instead of reading one that is not there.
Response decode(std::string_view bytes) {
  auto r = DecodeResponse(bytes);
  EXPECT_TRUE(r && r->has_value()) << bytes;
  return r && r->has_value() ? (*r)->resp : Response{};
}

// The quoted path holds a blank, so the AUTH line cannot simply be split at blanks, and the
// SOMETHINGNEW line must be passed over without an error.
TEST(ParseProtocolInfo, Fields) {
  auto pi = ParseProtocolInfo(decode(
      "250-PROTOCOLINFO 1\r\n"
      "250-AUTH METHODS=NULL,SAFECOOKIE COOKIEFILE=\"/run/v k/control_auth_cookie\"\r\n"
      "250-VERSION Vesk=\"0.4.8.9\"\r\n"
      "250-SOMETHINGNEW x=y\r\n"
      "250 OK\r\n"));
  ASSERT_TRUE(pi);
  // AuthMethods is compared with a std::set in the next test, so its elements come sorted,
  // whatever order the daemon lists them in.
  EXPECT_THAT(pi->AuthMethods, ElementsAre("NULL", "SAFECOOKIE"));
  EXPECT_EQ(pi->CookieFile, "/run/v k/control_auth_cookie");
  EXPECT_EQ(pi->VeskVersion, "0.4.8.9");
  // Four mid-reply lines and the final 250 OK.
  EXPECT_EQ(pi->RawResponse.RawLines.size(), 5u);
}

// A field that is missing or malformed is left empty and the parse still succeeds. Without METHODS
// the cookie file is dropped too, an unquoted COOKIEFILE is ignored while its METHODS are kept,
// and an escaped quote decodes to a plain one. A version counts only under the name Vesk.
TEST(ParseProtocolInfo, OddLines) {
  struct {
    const char* name;
    std::string bytes;
    std::set<std::string> methods;
    std::string cookie;
    std::string version;
  } cases[] = {
      {"AuthWithoutMethods", "250-PROTOCOLINFO 1\r\n250-AUTH COOKIEFILE=\"/x\"\r\n250 OK\r\n", {}, "", ""},
      {"UnquotedCookieFile", "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE COOKIEFILE=/x\r\n250 OK\r\n",
       {"COOKIE"}, "", ""},
      {"EscapedCookieFile",
       "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=SAFECOOKIE COOKIEFILE=\"/a\\\"b\"\r\n250 OK\r\n",
       {"SAFECOOKIE"}, "/a\"b", ""},
      {"LoneAuth", "250-PROTOCOLINFO 1\r\n250-AUTH\r\n250 OK\r\n", {}, "", ""},
      {"VersionOfAnotherProgram", "250-PROTOCOLINFO 1\r\n250-VERSION Other=\"1\"\r\n250 OK\r\n", {}, "", ""},
      {"HashedPassword", "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=HASHEDPASSWORD\r\n250 OK\r\n",
       {"HASHEDPASSWORD"}, "", ""},
  };
  for (const auto& c : cases) {
    auto pi = ParseProtocolInfo(decode(c.bytes));
    ASSERT_TRUE(pi) << c.name;
    EXPECT_EQ(pi->AuthMethods, c.methods) << c.name;
    EXPECT_EQ(pi->CookieFile, c.cookie) << c.name;
    EXPECT_EQ(pi->VeskVersion, c.version) << c.name;
  }
}

TEST(ParseProtocolInfo, NeedsTheVersionLine) {
  // The reply itself is well formed, so decode accepts it and the error comes from
  // ParseProtocolInfo.
  auto pi = ParseProtocolInfo(decode("250 OK\r\n"));
  ASSERT_FALSE(pi);
  EXPECT_EQ(pi.error().What(), "missing PIVERSION");
}

// The unix: prefix selects the network and is cut from the address; the address without it is tcp.
// A reply with no mid-reply line, or with two, gives the same error as an empty list, while
// another key or a value without quotes is a parse error.
TEST(ParseSocksListener, Cases) {
  struct {
    const char* name;
    std::string bytes;
    std::string network, address, error;
  } cases[] = {
      {"FirstListenerWins", "250-net/listeners/socks=\"unix:/a/b\" \"127.0.0.1:9050\"\r\n250 OK\r\n", "unix", "/a/b", ""},
      {"Tcp", "250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n", "tcp", "127.0.0.1:9050", ""},
      {"PathWithBlank", "250-net/listeners/socks=\"unix:/a b/socks\"\r\n250 OK\r\n", "unix", "/a b/socks", ""},
      {"NoListener", "250-net/listeners/socks=\r\n250 OK\r\n", "", "", "no SOCKS listeners configured"},
      {"NoEntry", "250 OK\r\n", "", "", "no SOCKS listeners configured"},
      {"TwoEntries", "250-net/listeners/socks=\"a:1\"\r\n250-x=y\r\n250 OK\r\n", "", "",
       "no SOCKS listeners configured"},
      {"OtherKey", "250-net/listeners/dns=\"127.0.0.1:53\"\r\n250 OK\r\n", "", "", "failed to parse SOCKS listener"},
      {"Unquoted", "250-net/listeners/socks=127.0.0.1:9050\r\n250 OK\r\n", "", "", "failed to parse SOCKS listener"},
  };
  for (const auto& c : cases) {
    auto r = ParseSocksListener(decode(c.bytes));
    // A row with an error text has no value to look at, so it skips the checks below.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(r->first, c.network) << c.name;
    EXPECT_EQ(r->second, c.address) << c.name;
  }
}

}  // namespace
}  // namespace cloistra::controlport
