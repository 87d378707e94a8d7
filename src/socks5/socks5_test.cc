/*
 * Tests the SOCKS5 code in three layers: the decoders on byte strings, the server's negotiation
 * over a socket pair, and the dialer and Redispatch against servers run on threads. The decoder
 * tables render each result as one line of text, so byte counts, values and refusals are compared
 * together. The socket pair tests write the client's bytes before calling Handshake on the same
 * thread, which works because they fit the socket buffer. The Upstream server uses Handshake
 * itself, so the tests that dial it also depend on the server side.
 */
#include "socks5/socks5.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "socks5/dialer.h"
#include "socks5/testutil.h"

namespace cloistra::socks5 {
namespace {

using testutil::Bytes;
using testutil::Hex;
using testutil::Unhex;
using namespace std::chrono_literals;

// ---- Codecs ----

// What a codec made of an input: "need N", "ok N <value>" or "refused 0xCC <text>".
template <class T, class Show>
std::string outcome(const Decoded<T>& d, Show show) {
  if (auto* n = std::get_if<NeedMore>(&d)) return fmt::format("need {}", n->bytes);
  if (auto* p = std::get_if<Parsed<T>>(&d)) return fmt::format("ok {} {}", p->consumed, show(p->value));
  auto& r = std::get<Refused>(d);
  return fmt::format("refused 0x{:02x} {}", r.reply, r.err);
}

std::string showAddr(const Address& a) { return fmt::format("{}|{}|{}", Hex(a.raw), a.addrStr, a.portStr); }

struct CodecCase {
  const char* name;
  // Null where the test builds the input itself, as ParseUserPass does for its longest message.
  const char* input;  // hex
  const char* want;
};

TEST(ParseGreeting, Table) {
  // MethodsMissing announces two methods and holds one, so one byte is missing. The two UserPass
  // rows give the same choice in either order, and a greeting with no usable method still parses,
  // with 255 for 0xFF.
  const CodecCase cases[] = {
      {"Empty", "", "need 1"},
      {"VersionOnly", "05", "need 1"},
      {"MethodsMissing", "05 02 00", "need 1"},
      {"UserPassPreferred", "05 02 00 02", "ok 4 2"},
      {"UserPassFirst", "05 02 02 00", "ok 4 2"},
      {"NoAuthOnly", "05 01 00", "ok 3 0"},
      {"NoMethods", "05 00", "ok 2 255"},
      {"OnlyGssapi", "05 01 01", "ok 3 255"},
      {"Socks4Version", "04 01 00", "refused 0x01 message field 'version' was 0x04 (expected 0x05)"},
  };
  for (const auto& c : cases) {
    auto in = Unhex(c.input);
    EXPECT_EQ(outcome(ParseGreeting(Bytes(in)), [](std::uint8_t m) { return std::to_string(m); }), c.want) << c.name;
  }
}

TEST(ParseUserPass, Table) {
  // LongestName is 1 + 1 + 255 + 1 + 255 = 513 bytes, the most the two length bytes allow.
  // NeedsName has 3 of the 6 bytes up to the password's length and asks for 3, not for the
  // password, whose size is still unknown.
  const CodecCase cases[] = {
      {"Empty", "", "need 1"},
      {"NeedsName", "01 03 61", "need 3"},
      {"NeedsPasswordLength", "01 01 61", "need 1"},
      {"NeedsPassword", "01 01 61 02", "need 2"},
      {"Complete", "01 01 61 02 62 63", "ok 6 a:bc"},
      {"LongestName", nullptr, "ok 513 255:255"},
      {"WrongVersion", "05 01 61 01 62", "refused 0x01 message field 'auth version' was 0x05 (expected 0x01)"},
      {"EmptyName", "01 00", "refused 0x01 username with 0 length"},
      {"EmptyPassword", "01 01 61 00", "refused 0x01 password with 0 length"},
  };
  for (const auto& c : cases) {
    std::string in;
    if (c.input) {
      in = Unhex(c.input);
    } else {
      in = "\x01\xff" + std::string(255, 'u') + "\xff" + std::string(255, 'p');
    }
    auto show = [&](const AuthInfo& a) {
      return c.input ? a.Uname + ":" + a.Passwd : fmt::format("{}:{}", a.Uname.size(), a.Passwd.size());
    };
    EXPECT_EQ(outcome(ParseUserPass(Bytes(in)), show), c.want) << c.name;
  }
}

TEST(ParseRequest, Table) {
  // The counts include the three header bytes: ConnectIPv4 is 3 + 7 = 10 and ConnectName 3 + 15 =
  // 18. NeedsIPv4Body holds 5 of 10 bytes and asks for 5. UdpAssociate stops right at the command,
  // so a refusal must not wait for the rest of the message.
  const CodecCase cases[] = {
      {"Empty", "", "need 1"},
      {"NeedsCommand", "05", "need 1"},
      {"NeedsReserved", "05 01", "need 1"},
      {"NeedsType", "05 01 00", "need 1"},
      {"NeedsIPv4Body", "05 01 00 01 7f", "need 5"},
      {"NeedsNameLength", "05 01 00 03", "need 1"},
      {"NeedsNameBody", "05 01 00 03 02 61", "need 3"},
      {"ConnectIPv4", "05 01 00 01 7f 00 00 01 00 50", "ok 10 1:017f0000010050|127.0.0.1|80"},
      {"ConnectName", "05 01 00 03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 01 bb",
       "ok 18 1:030b6578616d706c652e636f6d01bb|example.com|443"},
      {"ConnectIPv6Loopback", "05 01 00 04 00000000000000000000000000000001 ff ff",
       "ok 22 1:0400000000000000000000000000000001ffff|[::1]|65535"},
      {"IPv4MappedIPv6", "05 01 00 04 00000000000000000000ffffc0a80001 00 16",
       "ok 22 1:0400000000000000000000ffffc0a800010016|[192.168.0.1]|22"},
      {"ResolveExtension", "05 f0 00 03 01 61 00 00", "ok 8 240:0301610000|a|0"},
      {"ResolvePtrExtension", "05 f1 00 01 01 02 03 04 00 00", "ok 10 241:01010203040000|1.2.3.4|0"},
      {"BadVersion", "04 01 00 01", "refused 0x01 message field 'version' was 0x04 (expected 0x05)"},
      {"Bind", "05 02 00 01", "refused 0x07 unsupported SOCKS command: 0x02"},
      {"UdpAssociate", "05 03", "refused 0x07 unsupported SOCKS command: 0x03"},
      {"ReservedSet", "05 01 01 01", "refused 0x01 message field 'reserved' was 0x01 (expected 0x00)"},
      {"AddressType5", "05 01 00 05", "refused 0x08 invalid address type"},
      {"AddressType0", "05 01 00 00", "refused 0x08 invalid address type"},
      {"EmptyName", "05 01 00 03 00 00 50", "refused 0x01 domain name with 0 length"},
  };
  for (const auto& c : cases) {
    auto in = Unhex(c.input);
    auto show = [](const RequestHeader& h) { return fmt::format("{}:{}", h.Cmd, showAddr(h.Addr)); };
    EXPECT_EQ(outcome(ParseRequest(Bytes(in)), show), c.want) << c.name;
  }
}

TEST(ParseReply, Table) {
  // In SucceededNeedsAddress the IPv6 address takes 1 + 16 + 2 = 19 bytes and two are here, so 17
  // are missing. RefusedBeforeAddress is decided after two bytes, since no address is read once
  // the code is a refusal.
  const CodecCase cases[] = {
      {"Succeeded", "05 00 00 01 00 00 00 00 00 00", "ok 10 0|01000000000000|0.0.0.0|0"},
      {"SucceededNeedsAddress", "05 00 00 04 00", "need 17"},
      {"RefusedBeforeAddress", "05 05", "refused 0x05 socks5: connection refused"},
      {"UnknownCode", "05 09 00", "refused 0x09 socks5: reply code: 0x09"},
      {"WrongVersion", "00 5a", "refused 0x01 message field 'version' was 0x00 (expected 0x05)"},
  };
  for (const auto& c : cases) {
    auto in = Unhex(c.input);
    auto show = [](const ServerReply& r) { return fmt::format("{}|{}", r.Code, showAddr(r.Bound)); };
    EXPECT_EQ(outcome(ParseReply(Bytes(in)), show), c.want) << c.name;
  }
}

TEST(ReplyCodeError, TextsAndCodeRoundTrip) {
  const std::pair<ReplyCode, const char*> cases[] = {
      {0x00, "socks5: succeeded"},          {0x01, "socks5: general failure"},
      {0x02, "socks5: connection not allowed"}, {0x03, "socks5: network unreachable"},
      {0x04, "socks5: host unreachable"},   {0x05, "socks5: connection refused"},
      {0x06, "socks5: ttl expired"},        {0x07, "socks5: command not supported"},
      {0x08, "socks5: address not supported"}, {0x09, "socks5: reply code: 0x09"},
      {0xff, "socks5: reply code: 0xff"},
  };
  for (auto [code, text] : cases) {
    EXPECT_EQ(ReplyCodeError(code).What(), text);
    // The error is wrapped and its text is repeated in the message, so the code must be found
    // through the wrapping.
    EXPECT_EQ(ReplyCodeOf(Wrapf(ReplyCodeError(code), "dial: {}", ReplyCodeError(code))), code) << text;
  }
  EXPECT_EQ(ReplyCodeOf(Error("socks5: general failure")), std::nullopt) << "texts alone carry no code";
}

TEST(MakeAddress, EncodesLiteralsAsAddressesAndTheRestAsNames) {
  // 1.2.3 is not a full dotted quad and goes out as a name of five bytes. ::1 gives the same bytes
  // with and without brackets.
  const std::tuple<const char*, std::uint16_t, const char*> cases[] = {
      {"127.0.0.1", 80, "017f0000010050"},
      {"[::1]", 443, "040000000000000000000000000000000101bb"},
      {"::1", 443, "040000000000000000000000000000000101bb"},
      {"localhost", 1, "03096c6f63616c686f73740001"},
      {"1.2.3", 2, "0305312e322e330002"},
  };
  for (auto [host, port, want] : cases) {
    auto a = MakeAddress(host, port);
    ASSERT_TRUE(a) << host;
    EXPECT_EQ(Hex(a->raw), want) << host;
  }
  EXPECT_FALSE(MakeAddress("", 1));
  // 255 is the most that a one-byte length can hold; one more must fail rather than wrap to 0.
  EXPECT_TRUE(MakeAddress(std::string(255, 'n'), 1));
  EXPECT_FALSE(MakeAddress(std::string(256, 'n'), 1));
}

// ---- Handshake over a real socket pair ----

struct HandshakeCase {
  const char* name;
  const char* client;   // hex bytes the client sends before closing its side
  const char* written;  // hex bytes the server must have answered
  const char* error;    // nullptr: success
};

TEST(Handshake, AnswersExactlyOnEveryPath) {
  const HandshakeCase cases[] = {
      {"UserPassChosen", "05 02 00 02  01 01 75 01 70  05 01 00 01 7f 00 00 01 00 50", "05 02 01 00", nullptr},
      {"NoAuthChosen", "05 01 00  05 01 00 01 7f 00 00 01 00 50", "05 00", nullptr},
      {"NoMethods", "05 00", "05 ff", "no acceptable authentication methods"},
      {"UnacceptableMethod", "05 01 01", "05 ff", "no acceptable authentication methods"},
      {"Socks4Client", "04 01 00", "", "message field 'version' was 0x04 (expected 0x05)"},
      {"GreetingCutShort", "05 02 00", "", "unexpected EOF"},
      {"NothingSent", "", "", "unexpected EOF"},
      {"EmptyUserName", "05 01 02  01 00", "05 02 01 01", "username with 0 length"},
      {"EmptyPassword", "05 01 02  01 01 75 00", "05 02 01 01", "password with 0 length"},
      {"WrongAuthVersion", "05 01 02  02 01 75 01 70", "05 02 01 01",
       "message field 'auth version' was 0x02 (expected 0x01)"},
      {"CredentialsCutShort", "05 01 02  01 05 75", "05 02 01 01", "unexpected EOF"},
      {"Bind", "05 01 00  05 02 00 01 7f 00 00 01 00 50", "05 00  05 07 00 01 00 00 00 00 00 00",
       "unsupported SOCKS command: 0x02"},
      {"AddressType5", "05 01 00  05 01 00 05", "05 00  05 08 00 01 00 00 00 00 00 00", "invalid address type"},
      {"BadRequestVersion", "05 01 00  04 01 00 01", "05 00  05 01 00 01 00 00 00 00 00 00",
       "message field 'version' was 0x04 (expected 0x05)"},
      {"ReservedSet", "05 01 00  05 01 07 01", "05 00  05 01 00 01 00 00 00 00 00 00",
       "message field 'reserved' was 0x07 (expected 0x00)"},
      {"CommandMissing", "05 01 00  05", "05 00  05 01 00 01 00 00 00 00 00 00", "unexpected EOF"},
      {"EmptyName", "05 01 00  05 01 00 03 00", "05 00  05 01 00 01 00 00 00 00 00 00", "domain name with 0 length"},
      {"AddressCutShort", "05 01 00  05 01 00 01 7f 00", "05 00  05 01 00 01 00 00 00 00 00 00", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto [server, client] = testutil::SocketPair();
    // Closing the client's writing side after this makes a cut message end in EOF at once;
    // otherwise Handshake would wait out its five seconds.
    ASSERT_TRUE(WriteAll(client.get(), Unhex(c.client)));
    ::shutdown(client.get(), SHUT_WR);
    auto r = Handshake(server.get());
    // ReadToEnd finishes only once the server's end is closed, so the comparison also catches
    // bytes written too many.
    server.Close();
    EXPECT_EQ(Hex(testutil::ReadToEnd(client.get())), Hex(Unhex(c.written))) << c.name;
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().What();
    }
  }
}

TEST(Handshake, FillsTheRequestAndLeavesLaterBytesUnread) {
  auto [server, client] = testutil::SocketPair();
  // Everything arrives in one piece, the client's later data included, so a read beyond the
  // request's last byte would show below.
  ASSERT_TRUE(WriteAll(client.get(), Unhex("05 02 00 02 01 02 75 75 01 70 05 01 00 03 0b") + "example.com" +
                                        Unhex("01 bb") + "GET / HTTP/1.0\r\n"));
  auto r = Handshake(server.get());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Cmd, kCmdConnect);
  EXPECT_EQ(r->Auth, (AuthInfo{"uu", "p"}));
  EXPECT_EQ(r->Addr.addrStr, "example.com");
  EXPECT_EQ(r->Addr.portStr, "443");
  // The literal is split because \x0b followed by the e of the name would be read as one longer
  // hex escape.
  EXPECT_EQ(Hex(r->Addr.raw), Hex("\x03\x0b" "example.com" "\x01\xbb"));
  EXPECT_EQ(r->Conn, server.get());

  ASSERT_TRUE(ReplyAddr(*r, kSucceeded, r->Addr));
  ASSERT_TRUE(Reply(*r, kHostUnreachable));
  ::shutdown(server.get(), SHUT_WR);
  EXPECT_EQ(Hex(testutil::ReadToEnd(client.get())),
            Hex(Unhex("05 02 01 00 05 00 00 03 0b") + "example.com" + Unhex("01 bb 05 04 00 01 00 00 00 00 00 00")));

  // What the client sent after the request is the relay's, still unread.
  std::string rest(16, '\0');
  ASSERT_TRUE(ReadFull(server.get(), std::as_writable_bytes(std::span(rest.data(), rest.size()))));
  EXPECT_EQ(rest, "GET / HTTP/1.0\r\n");
}

// A proxy passes the credentials on while its client prepares the request:
// the hook runs once the status is written and before the request is read.
TEST(Handshake, HandsOverTheCredentialsOnceTheirStatusIsWritten) {
  auto [server, client] = testutil::SocketPair();
  // The request is left out: the hook sends it, so Handshake can only succeed if the hook runs
  // before the request is needed.
  ASSERT_TRUE(WriteAll(client.get(), Unhex("05 01 02 01 02 75 75 01 70")));
  std::optional<AuthInfo> seen;
  // The hook runs inside Handshake on this thread and plays the client. Its read waits at most 1
  // s, well inside Handshake's five, and finds the method choice 05 02 and the status 01 00
  // already written.
  auto r = Handshake(server.get(), [&, fd = client.get()](const AuthInfo& a) {
    seen = a;
    std::string answers(4, '\0');
    EXPECT_TRUE(ReadFull(fd, std::as_writable_bytes(std::span(answers.data(), 4)), Clock::now() + 1s));
    EXPECT_EQ(Hex(answers), "05020100");
    EXPECT_TRUE(WriteAll(fd, Unhex("05 01 00 01 7f 00 00 01 00 50")));
  });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(seen, (AuthInfo{"uu", "p"}));
  EXPECT_EQ(r->Addr.addrStr, "127.0.0.1");

  // Without credentials there is nothing to hand over.
  auto [server2, client2] = testutil::SocketPair();
  ASSERT_TRUE(WriteAll(client2.get(), Unhex("05 01 00 05 01 00 01 7f 00 00 01 00 50")));
  bool called = false;
  ASSERT_TRUE(Handshake(server2.get(), [&](const AuthInfo&) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(Handshake, SilentClientTimesOutAfterFiveSeconds) {
  auto [server, client] = testutil::SocketPair();
  // The client's end stays open, so there is no EOF and only the deadline can end the read.
  ASSERT_TRUE(WriteAll(client.get(), Unhex("05 01 00 05 01")));  // stalls inside the request
  auto start = Clock::now();
  auto r = Handshake(server.get());
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().What();
  // The lower bound lets the wait end up to 100 ms early, the upper one up to three seconds late,
  // so a busy machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  // The method choice went out; the late general-failure reply did not,
  // since the deadline covers writes too.
  server.Close();
  EXPECT_EQ(Hex(testutil::ReadToEnd(client.get())), "0500");
}

// ---- Dialer and Redispatch against a scripted upstream server ----

// An upstream SOCKS5 server on a unix socket that runs Handshake on each
// connection and answers with `code`, then echoes what it receives.
class Upstream {
 public:
  explicit Upstream(ReplyCode code) : code_(code) {
    path_ = testutil::TempSocketPath("upstream");
    listener_ = testutil::ListenUnix(path_);
    // Started in the body and not in the initializer list, because mu_ and last_ are declared
    // after thread_ and would not exist yet.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown ends a blocked accept on Linux. The thread may instead be echoing, and then join
  // waits until the client's end is closed, so a test's stream must go before its Upstream.
  ~Upstream() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  // The request the last connection made (valid after the dial returned).
  Request Last() {
    std::lock_guard l(mu_);
    // Returns a copy, made under the lock. Its Conn is only a number, as serve owns the descriptor
    // and closes it.
    return last_;
  }

 private:
  void serve() {
    for (;;) {
      Socket c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      auto r = Handshake(c.get());
      if (!r) continue;
      {
        // Stored before the reply is written, so a test whose dial has returned finds its own
        // request here.
        std::lock_guard l(mu_);
        last_ = *r;
      }
      (void)ReplyAddr(*r, code_, r->Addr);
      // A refused dial has no stream to echo, so the connection is closed after the reply.
      if (code_ != kSucceeded) continue;
      char buf[64];
      ssize_t n;
      while ((n = ::read(c.get(), buf, sizeof buf)) > 0) (void)WriteAll(c.get(), std::string_view(buf, n));
    }
  }

  ReplyCode code_;
  std::string path_;
  Socket listener_;
  std::thread thread_;
  std::mutex mu_;
  Request last_;
};

std::string echo(const Socket& s, std::string_view msg) {
  EXPECT_TRUE(WriteAll(s.get(), msg));
  std::string got(msg.size(), '\0');
  EXPECT_TRUE(ReadFull(s.get(), std::as_writable_bytes(std::span(got.data(), got.size()))));
  return got;
}

TEST(Dialer, ReachesTargetWithAndWithoutCredentials) {
  Upstream up(kSucceeded);
  const std::optional<AuthInfo> auths[] = {std::nullopt, AuthInfo{"cloistra", "isolation:42"}};
  // The stream of each round closes at its end, which frees the single-threaded upstream for the
  // next dial.
  for (const auto& auth : auths) {
    Dialer d{"unix", up.Path(), auth};
    auto s = d.Dial("example.kerrow", 443);
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_EQ(echo(*s, "ping"), "ping");
    EXPECT_EQ(up.Last().Auth, auth);
    EXPECT_EQ(up.Last().Addr.addrStr, "example.kerrow") << "the name goes upstream unresolved";
  }
  auto s = Dialer{"unix", up.Path()}.Dial("[::1]:8080");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(up.Last().Addr.addrStr, "[::1]");
  EXPECT_EQ(up.Last().Addr.portStr, "8080");
}

TEST(Dialer, Failures) {
  Upstream refusing(kConnectionRefused);
  auto r = Dialer{"unix", refusing.Path()}.Dial("127.0.0.1:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(ReplyCodeOf(r.error()), kConnectionRefused);

  // No socket file exists at this path, so connect itself fails, and its errno must survive in the
  // error.
  r = Dialer{"unix", refusing.Path() + ".missing"}.Dial("127.0.0.1:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ENOENT) << r.error().What();

  r = Dialer{"unix", refusing.Path(), AuthInfo{"", "p"}}.Dial("127.0.0.1:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "socks5: user name and password must each be 1 to 255 bytes");

  r = Dialer{"tcp", "localhost:9050"}.Dial("127.0.0.1:1");
  ASSERT_FALSE(r) << "proxy addresses are never resolved";
}

// A server that reads the greeting and answers with fixed bytes.
TEST(Dialer, RefusesServersThatBreakTheNegotiation) {
  // The dialer has credentials and so offers only username/password. That is why 05 00, no
  // authentication, counts as a choice that was never offered. ClosesEarly stops halfway through
  // the two-byte choice.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"NoAcceptableMethod", "05 ff", "socks5: no acceptable authentication methods"},
      {"MethodNotOffered", "05 00", "socks5: server chose method 0x00, not offered"},
      {"NotSocks5", "04 02", "socks5: server answered with version 0x04"},
      {"CredentialsRejected", "05 02 01 01", "socks5: username/password authentication failed"},
      {"ClosesEarly", "05", "unexpected EOF"},
  };
  for (auto [name, answer, want] : cases) {
    std::string path = testutil::TempSocketPath("scripted");
    Socket l = testutil::ListenUnix(path);
    std::thread t([&] {
      Socket c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string greeting(3, '\0');
      (void)ReadFull(c.get(), std::as_writable_bytes(std::span(greeting.data(), 3)));
      (void)WriteAll(c.get(), Unhex(answer));
      ::shutdown(c.get(), SHUT_WR);
      // Reads on until the client closes. Closing with its bytes unread could reset the connection
      // and cost the client the scripted answer.
      testutil::ReadToEnd(c.get());
    });
    auto r = Dialer{"unix", path, AuthInfo{"u", "p"}}.Dial("a:1");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().What(), want) << name;
    // The thread uses the listener and the answer by reference, so it has to end before this round
    // does.
    t.join();
    ::unlink(path.c_str());
  }
}

TEST(Dialer, TcpUpstreamAndTimeout) {
  // A TCP upstream that accepts and never answers: the dial gives up at its timeout.
  auto [listener, port] = testutil::ListenTcpLoopback();
  // Nothing calls accept: the kernel completes the connect from the listen queue, so the time runs
  // out while waiting for the method choice.
  Dialer d{"tcp", fmt::format("127.0.0.1:{}", port)};
  d.timeout = std::chrono::milliseconds(300);
  auto r = d.Dial("a:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().What();
}

TEST(Redispatch, PassesConnectUpstreamWithTheRequestsCredentials) {
  Upstream up(kSucceeded);
  Request req;
  req.Cmd = kCmdConnect;
  req.Auth = AuthInfo{"browser", "pw:tag"};
  req.Addr = *MakeAddress("example.com", 443);
  // req.Conn stays at -1, since Redispatch uses only the command, credentials and address.
  auto s = Redispatch("unix", up.Path(), req);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(echo(*s, "x"), "x");
  EXPECT_EQ(up.Last().Auth, req.Auth);
  EXPECT_EQ(up.Last().Addr.raw, req.Addr.raw);

  s->Close();  // the upstream serves one connection at a time
  req.Auth.reset();
  s = Redispatch("unix", up.Path(), req);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_FALSE(up.Last().Auth.has_value());
}

TEST(Redispatch, OnlyConnectIsPassedOn) {
  for (Command cmd : {kCmdResolve, kCmdResolvePtr}) {
    Request req;
    req.Cmd = cmd;
    req.Addr = *MakeAddress("example.com", 0);
    // The upstream does not exist: the error must come before any dial.
    auto s = Redispatch("unix", "/nonexistent/socket", req);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ReplyCodeError(kCommandNotSupported))) << s.error().What();
  }
}

}  // namespace
}  // namespace cloistra::socks5
