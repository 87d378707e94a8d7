/*
 * Feeds command lines to the framing function, the parser and CtrlSession, and compares the
 * results byte for byte with the expected replies. No socket or daemon is involved: FakeBackend
 * gives canned answers and records the calls that reach it, so a test can check both what the
 * browser is told and what would have gone to the daemon. A session starts unauthenticated and
 * remembers what it has seen, so tests of the filtering phase send AUTHENTICATE first and table
 * cases each build a new backend and session. The last test repeats the main commands under a
 * Turkish locale, where case conversion of the letter i differs.
 */
#include "surrogates/ctrl_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "controlport/text.h"
#include "core/locale_testing.h"

namespace cloistra::surrogates {
namespace {

using ::testing::ElementsAre;

// Answers from public fields that a test sets before or between calls, and logs calls in order.
// The session holds a reference to it, so it must be declared before the session and outlive it.
class FakeBackend : public CtrlBackend {
 public:
  bool monitor = true;
  bool newnymOK = true;
  std::string version = "0.4.8.9";
  // Shared by GetInfo and GetConf whatever the key. Left unset, it stands for a daemon from which
  // no reply could be had.
  std::optional<std::vector<std::string>> reply;
  std::vector<std::string> circuits;
  // One entry per forwarded query, with the verb in front, so a single list tells GetInfo calls
  // from GetConf calls and shows the key's case as it was passed on.
  std::vector<std::string> forwarded;
  std::vector<bool> subscriptions;
  int newnyms = 0;

  bool MonitorEnabled() const override { return monitor; }
  const std::string& VeskVersion() const override { return version; }
  std::optional<std::vector<std::string>> GetInfo(const std::string& key) override {
    // Recorded before the answer is given, so a query that gets no reply is logged too.
    forwarded.push_back("GETINFO " + key);
    return reply;
  }
  std::optional<std::vector<std::string>> GetConf(const std::string& key) override {
    forwarded.push_back("GETCONF " + key);
    return reply;
  }
  bool NewNym() override {
    // Counts attempts, failed ones included.
    ++newnyms;
    return newnymOK;
  }
  std::vector<std::string> CircuitStatus() override { return circuits; }
  void Subscribe(bool on) override { subscriptions.push_back(on); }
};

TEST(NextCommandLine, Framing) {
  struct Case {
    const char* name;
    std::string buf;
    LineRead::Kind kind;
    // Expected to be empty, with consumed 0, for the kinds other than kLine.
    std::string line;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"empty", "", LineRead::kNeedMore, "", 0},
      {"half a line", "GETINFO ver", LineRead::kNeedMore, "", 0},
      {"one line", "GETINFO version\r\nrest", LineRead::kLine, "GETINFO version\r", 17},
      {"bare LF", "\n", LineRead::kLine, "", 1},
      {"at the limit", std::string(kMaxCommandLine, 'A') + "\n", LineRead::kLine, std::string(kMaxCommandLine, 'A'),
       kMaxCommandLine + 1},
      {"over the limit with LF", std::string(kMaxCommandLine + 1, 'A') + "\n", LineRead::kTooLong, "", 0},
      {"over the limit without LF", std::string(kMaxCommandLine + 1, 'A'), LineRead::kTooLong, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = nextCommandLine(c.buf);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

TEST(ParseCommand, TrimsUpperCasesAndKeepsEmptyFields) {
  // After trimming, "getinfo  circuit-status" splits at each blank into "getinfo", "" and
  // "circuit-status". The empty field must survive, because the argument counts and the version
  // check in the session depend on it.
  auto c = parseCommand("  getinfo  circuit-status \r");
  EXPECT_EQ(c.name, "GETINFO");
  EXPECT_THAT(c.args, ElementsAre("", "circuit-status"));
  auto d = parseCommand("SIGNAL newnym");
  EXPECT_EQ(d.name, "SIGNAL");
  EXPECT_THAT(d.args, ElementsAre("newnym"));
  // An empty line is valid input and gives an empty name.
  EXPECT_TRUE(parseCommand("").name.empty());
}

struct PreAuthCase {
  const char* name;
  std::vector<std::string> lines;  // sent in order; the last one's step is checked
  std::string reply;
  bool close;
  std::string err;  // empty: none
};

TEST(CtrlSession, PreAuthentication) {
  // Contains FakeBackend's default version, so the two must change together. Version arguments
  // that are accepted do not alter this text.
  const std::string kInfo =
      "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL,HASHEDPASSWORD\r\n250-VERSION Vesk=\"0.4.8.9\"\r\n250 OK\r\n";
  // Each PROTOCOLINFO argument must be a decimal number with at most one sign that fits a signed
  // 32-bit integer: -2147483648 passes, 2147483648 is one too many. The reply quotes the offending
  // argument, which is "" when two blanks follow the command. A bad version leaves the connection
  // open but still uses up the one PROTOCOLINFO allowed, as the "second protocolinfo" case shows.
  const PreAuthCase cases[] = {
      {"protocolinfo lower case", {"protocolinfo"}, kInfo, false, ""},
      {"protocolinfo with a version", {"PROTOCOLINFO 1"}, kInfo, false, ""},
      {"protocolinfo with a bad version", {"PROTOCOLINFO 1 x"}, "513 No such version \"x\"\r\n", false, ""},
      {"protocolinfo beyond 32 bits", {"PROTOCOLINFO 2147483648"}, "513 No such version \"2147483648\"\r\n", false, ""},
      {"protocolinfo with signed versions", {"PROTOCOLINFO +1 -2147483648"}, kInfo, false, ""},
      {"protocolinfo with a sign alone", {"PROTOCOLINFO +"}, "513 No such version \"+\"\r\n", false, ""},
      {"protocolinfo with two signs", {"PROTOCOLINFO +-1"}, "513 No such version \"+-1\"\r\n", false, ""},
      {"protocolinfo with an empty version", {"PROTOCOLINFO  1"}, "513 No such version \"\"\r\n", false, ""},
      {"second protocolinfo", {"PROTOCOLINFO x", "PROTOCOLINFO"}, "514 Authentication required\r\n", true,
       "client already sent PROTOCOLINFO already"},
      {"authchallenge", {"AUTHCHALLENGE SAFECOOKIE 00"}, "510 Unrecognized command\r\n", true,
       "client sent AUTHCHALLENGE, when not supported"},
      {"authenticate with hex", {"AUTHENTICATE 0123abcd"}, "250 OK\r\n", false, ""},
      {"authenticate alone after protocolinfo", {"PROTOCOLINFO", "AUTHENTICATE"}, "250 OK\r\n", false, ""},
      {"quit", {"QUIT"}, "", true, "client requested connection close"},
      {"command before authentication", {"getinfo version"}, "514 Authentication required\r\n", true,
       "invalid app command: 'GETINFO'"},
      {"garbage", {"\x01\x02\xff"}, "514 Authentication required\r\n", true, "invalid app command: '\x01\x02\xff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b;
    CtrlSession s(b);
    CtrlSession::Step st;
    // Earlier steps are overwritten unchecked; they serve to bring the session into the state the
    // last line needs.
    for (const auto& l : c.lines) st = s.Handle(l);
    EXPECT_EQ(st.reply, c.reply);
    EXPECT_EQ(st.close, c.close);
    EXPECT_EQ(st.err ? st.err->What() : "", c.err);
  }
}

// The version comes from the daemon's own PROTOCOLINFO, unquoted: quoted
// again for the browser, it must stay one string on one line, so the daemon
// cannot add lines (a reply, an event) to the browser's conversation.
TEST(CtrlSession, DaemonVersionStaysOneQuotedStringOnOneLine) {
  FakeBackend b;
  // Sent unescaped, this would end the quoted string early and put a made-up STREAM event on a
  // line of its own. The backslash, tab, escape and DEL bytes test the rest of the quoting.
  b.version = "0.4\"\r\n650 STREAM 1 SENTCONNECT 7 x:1\r\n250 OK\\\t\x1b\x7f";
  CtrlSession s(b);
  auto st = s.Handle("PROTOCOLINFO");
  std::vector<std::string> lines;
  // Splits at CR LF pairs; a lone CR or LF stays inside its line and is caught by the check on
  // lines[2] below.
  for (std::size_t at = 0, end; (end = st.reply.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(st.reply.substr(at, end - at));
  }
  // Must stop the test on failure, since the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u) << st.reply;
  EXPECT_EQ(lines[3], "250 OK");
  EXPECT_EQ(lines[2].find_first_of("\r\n"), std::string::npos);
  constexpr std::string_view kPrefix = "250-VERSION Vesk=";
  ASSERT_TRUE(lines[2].starts_with(kPrefix)) << lines[2];
  // Unquoting must give back the exact bytes, so the version may be neither cut nor have
  // characters dropped to make it fit one line.
  EXPECT_EQ(controlport::Unquote(std::string_view(lines[2]).substr(kPrefix.size())), b.version);
}

struct FilterCase {
  const char* name;
  bool monitor;
  std::string line;
  std::string reply;
  // Queries the backend must have received; empty means the session answered by itself.
  std::vector<std::string> forwarded;
};

TEST(CtrlSession, Filtering) {
  // Argument counts are checked before keys, and the empty field from two blanks counts: "GETINFO
  // circuit-status" has two arguments. GETINFO keys are case-sensitive, while GETCONF takes
  // "bridge" in any case and forwards it as typed. With the monitor off, the keys that need it are
  // refused with the same 552 as unknown ones, and SETEVENTS is refused like an unknown command.
  const FilterCase cases[] = {
      {"setconf refused", true, "SETCONF DisableNetwork=1", "510 Unrecognized command\r\n", {}},
      {"authenticate again refused", true, "AUTHENTICATE", "510 Unrecognized command\r\n", {}},
      {"quit refused", true, "QUIT", "510 Unrecognized command\r\n", {}},
      {"getinfo alone", true, "GETINFO", "512 Missing argument to GETINFO\r\n", {}},
      {"getinfo two keys", true, "GETINFO a b", "512 Too many arguments to GETINFO\r\n", {}},
      {"getinfo two blanks", true, "GETINFO  circuit-status", "512 Too many arguments to GETINFO\r\n", {}},
      {"socks listener", false, "GETINFO net/listeners/socks",
       "250-net/listeners/socks=\"127.0.0.1:9150\"\r\n250 OK\r\n", {}},
      {"key case matters", true, "GETINFO Circuit-Status", "552 Unrecognized key \"Circuit-Status\"\r\n", {}},
      {"daemon key never forwarded", true, "GETINFO config-text", "552 Unrecognized key \"config-text\"\r\n", {}},
      {"ns/id forwarded", true, "GETINFO ns/id/AB", "250-ns/id/AB=x\r\n250 OK\r\n", {"GETINFO ns/id/AB"}},
      {"ip-to-country forwarded", true, "GETINFO ip-to-country/1.2.3.4", "250-ns/id/AB=x\r\n250 OK\r\n",
       {"GETINFO ip-to-country/1.2.3.4"}},
      {"ns/id without monitor", false, "GETINFO ns/id/X", "552 Unrecognized key \"ns/id/X\"\r\n", {}},
      {"circuit-status without monitor", false, "GETINFO circuit-status",
       "552 Unrecognized key \"circuit-status\"\r\n", {}},
      {"getconf bridge any case", true, "GETCONF bridge", "250-ns/id/AB=x\r\n250 OK\r\n", {"GETCONF bridge"}},
      {"getconf other", true, "GETCONF ControlPort", "552 Unrecognized configuration key \"ControlPort\"\r\n", {}},
      {"getconf bridge without monitor", false, "GETCONF BRIDGE",
       "552 Unrecognized configuration key \"BRIDGE\"\r\n", {}},
      {"getconf alone", true, "GETCONF", "512 Missing argument to GETCONF\r\n", {}},
      {"signal other", true, "SIGNAL HALT", "552 Unrecognized signal code \"HALT\"\r\n", {}},
      {"signal alone", true, "SIGNAL", "512 Missing argument to SIGNAL\r\n", {}},
      {"signal two", true, "SIGNAL NEWNYM HALT", "512 Too many arguments to SIGNAL\r\n", {}},
      {"setevents without monitor", false, "SETEVENTS STREAM", "510 Unrecognized command\r\n", {}},
      {"setevents other event", true, "SETEVENTS CIRC", "552 Unrecognized event \"CIRC\"\r\n", {}},
      {"setevents two events", true, "SETEVENTS STREAM CIRC", "512 Too many arguments to SETEVENTS\r\n", {}},
      {"protocolinfo after auth", true, "PROTOCOLINFO x", "513 No such version \"x\"\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b;
    b.monitor = c.monitor;
    // The same lines for each case, even where the key differs, which shows that the daemon's
    // reply is relayed without being matched to the query.
    b.reply = std::vector<std::string>{"250-ns/id/AB=x", "250 OK"};
    CtrlSession s(b);
    ASSERT_FALSE(s.Handle("AUTHENTICATE").close);
    auto st = s.Handle(c.line);
    EXPECT_EQ(st.reply, c.reply);
    // Refusals in this phase leave the connection open, QUIT included, whereas before
    // authentication QUIT closes it.
    EXPECT_FALSE(st.close);
    EXPECT_EQ(b.forwarded, c.forwarded);
    // "SIGNAL NEWNYM HALT" must be refused as a whole, before its valid first argument has any
    // effect.
    EXPECT_EQ(b.newnyms, 0);
  }
}

TEST(CtrlSession, ForwardedQueryWithoutReply) {
  FakeBackend b;
  CtrlSession s(b);
  s.Handle("AUTHENTICATE");
  b.reply = std::nullopt;
  EXPECT_EQ(s.Handle("GETINFO ns/id/AB").reply, "550 Unspecified Vesk error\r\n");
  // An error reply of the daemon is relayed as its own lines.
  b.reply = std::vector<std::string>{"552 Unrecognized key \"ns/id/AB\""};
  EXPECT_EQ(s.Handle("GETINFO ns/id/AB").reply, "552 Unrecognized key \"ns/id/AB\"\r\n");
}

TEST(CtrlSession, CircuitStatus) {
  FakeBackend b;
  CtrlSession s(b);
  s.Handle("AUTHENTICATE");
  // No circuits still gives a complete data block: the opening line, the "." that ends it, then
  // the final 250 OK.
  EXPECT_EQ(s.Handle("GETINFO circuit-status").reply, "250+circuit-status=\r\n.\r\n250 OK\r\n");
  b.circuits = {"7 BUILT $A PURPOSE=GENERAL", "9 BUILT $B"};
  EXPECT_EQ(s.Handle("GETINFO circuit-status").reply,
            "250+circuit-status=\r\n7 BUILT $A PURPOSE=GENERAL\r\n9 BUILT $B\r\n.\r\n250 OK\r\n");
}

TEST(CtrlSession, NewnymAndSubscriptions) {
  FakeBackend b;
  CtrlSession s(b);
  s.Handle("AUTHENTICATE");
  EXPECT_EQ(s.Handle("SIGNAL newnym").reply, "250 OK\r\n");
  b.newnymOK = false;
  EXPECT_EQ(s.Handle("SIGNAL NEWNYM").reply, "550 Unspecified Vesk error\r\n");
  // The failed attempt reached the backend as well, so the 550 above came from its result.
  EXPECT_EQ(b.newnyms, 2);

  EXPECT_EQ(s.Handle("SETEVENTS stream").reply, "250 OK\r\n");
  EXPECT_EQ(s.Handle("SETEVENTS").reply, "250 OK\r\n");
  // The event name is accepted in lower case and subscribes; SETEVENTS without arguments
  // unsubscribes.
  EXPECT_THAT(b.subscriptions, ElementsAre(true, false));
}

TEST(CtrlSession, KeywordsFoldTheSameUnderEveryLocale) {
  testutil::TurkishLocale tr;
  if (!tr.Active()) GTEST_SKIP() << "no Turkish locale could be had (the locales package)";
  // The browser's own query: an upper-case command with a lower-case key.
  {
    FakeBackend b;
    b.reply = std::vector<std::string>{"250 Bridge b"};
    CtrlSession s(b);
    ASSERT_FALSE(s.Handle("AUTHENTICATE").close);
    // The command is already in upper case here, so what is tested is the match of the lower-case
    // key, whose i must fold to a plain I.
    EXPECT_EQ(s.Handle("GETCONF bridge").reply, "250 Bridge b\r\n");
    EXPECT_THAT(b.forwarded, ElementsAre("GETCONF bridge"));
  }
  // Commands in lower case.
  {
    EXPECT_EQ(parseCommand("getinfo net/listeners/socks").name, "GETINFO");
    FakeBackend b;
    CtrlSession s(b);
    auto info = s.Handle("protocolinfo 1");
    EXPECT_FALSE(info.close);
    EXPECT_THAT(info.reply, ::testing::StartsWith("250-PROTOCOLINFO 1\r\n"));
    EXPECT_EQ(s.Handle("authenticate").reply, "250 OK\r\n");
    EXPECT_EQ(s.Handle("signal newnym").reply, "250 OK\r\n");
    EXPECT_EQ(s.Handle("getinfo circuit-status").reply, "250+circuit-status=\r\n.\r\n250 OK\r\n");
    // Shows that the lower-case argument "newnym" was recognised and acted on, beyond the 250 OK.
    EXPECT_EQ(b.newnyms, 1);
  }
}

}  // namespace
}  // namespace cloistra::surrogates
