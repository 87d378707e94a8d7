#include "x11/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/log.h"
#include "x11/testutil/testutil.h"

namespace cloistra::x11 {
namespace {

using testing::BigRequest;
using testing::Hex;
using testing::MemoryStream;
using testing::QueryExtension;
using testing::Request;

constexpr auto kBig = ByteOrder::kBig;
constexpr auto kLittle = ByteOrder::kLittle;

std::string str(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::shared_ptr<const ExtensionTables> tables() {
  auto t = std::make_shared<ExtensionTables>();
  t->Add("BIG-REQUESTS", 133);
  t->Add("RENDER", 139);
  return t;
}

// A connection whose two sides are memory: the client's input is given,
// the server's answers too; what each side receives is kept.
struct MemConn {
  MemConn(std::string fromClient, std::string fromServer, std::size_t chunk, ByteOrder order = kLittle)
      : client(std::move(fromClient), chunk), server(std::move(fromServer), chunk), s(0, client, server, tables()) {
    s.byteOrder = order;
    s.injectDelay = std::chrono::milliseconds(0);
  }
  MemoryStream client;
  MemoryStream server;
  surrogateInstance s;
};

// Every stream case runs with whole reads and with one byte a read, so a
// message split across reads is handled like a whole one.
class RelayTest : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Chunks, RelayTest, ::testing::Values(SIZE_MAX, 1, 5), [](const auto& info) {
  return info.param == SIZE_MAX ? std::string("Whole") : "By" + std::to_string(info.param);
});

TEST_P(RelayTest, ClientSetupPassesThroughUnchanged) {
  std::string cookie = "MIT-MAGIC-COOKIE-1" + std::string(2, '\0') + "0123456789abcdef";
  struct Case {
    const char* name;
    std::string setup;
    std::string err;
    std::size_t toServer;  // bytes the server receives
  };
  const Case cases[] = {
      {"little-endian with cookie", Hex("6c 00 0b00 0000 1200 1000 0000") + cookie, "", 12 + 36},
      {"big-endian with cookie", Hex("42 00 000b 0000 0012 0010 0000") + cookie, "", 12 + 36},
      {"protocol 11.1 reaches nobody", Hex("6c 00 0b00 0100 0000 0000 0000"), "unsupported X protocol: 11.1", 0},
      {"unknown byte order", Hex("00 00 0b00 0000 0000 0000 0000"), "unable to determine byte order", 0},
      {"auth cut short", Hex("6c 00 0b00 0000 1200 1000 0000") + cookie.substr(0, 30), "connection closed", 12 + 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request after a good setup belongs to the relay, not the setup.
    std::string next = c.err.empty() ? Request(kLittle, 43) : "";
    MemConn m(c.setup + next, "", GetParam());
    auto r = consumeClientConnectionSetup(m.s);
    EXPECT_EQ(r ? "" : r.error().What(), c.err);
    EXPECT_EQ(m.server.Written(), c.setup.substr(0, c.toServer));
    if (c.err.empty()) {
      EXPECT_EQ(m.client.Unread(), next.size());
      EXPECT_EQ(m.s.byteOrder, c.setup[0] == 'B' ? kBig : kLittle);
    }
  }
}

TEST_P(RelayTest, ServerSetupReachesTheClientBeforeItIsJudged) {
  std::string reason = "No protocol specified\n" + std::string(2, '\0');  // 24 bytes: 6 units
  struct Case {
    const char* name;
    ByteOrder order;
    std::string answer;
    std::string err;
  };
  const Case cases[] = {
      {"accepted", kLittle, Hex("01 00 0b00 0000 0200") + "12345678", ""},
      {"accepted big-endian", kBig, Hex("01 00 000b 0000 0002") + "12345678", ""},
      {"refused", kLittle, Hex("00 16 0b00 0000 0600") + reason, "X11 server refused connection"},
      {"authenticate", kBig, Hex("02 00 0000 0000 0006") + reason, "X11 server requires additional authentication"},
      {"unknown status", kLittle, Hex("09 00 0000 0000 0000"), "X11 server returned unknown connection status: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemConn m("", c.answer + "first event...", GetParam(), c.order);
    auto r = consumeServerConnectionSetup(m.s);
    EXPECT_EQ(r ? "" : r.error().What(), c.err);
    EXPECT_EQ(m.client.Written(), c.answer);
  }
}

TEST_P(RelayTest, Requests) {
  const std::string shm = QueryExtension(kLittle, "MIT-SHM");
  const std::string render = QueryExtension(kLittle, "RENDER");
  const std::string focus = Request(kLittle, 43);  // GetInputFocus
  const std::string image = BigRequest(kLittle, 72, std::string(40, 'p'));
  const std::string noop = Hex("7f 00 0100");
  // BigReqEnable: without it the server knows no extended form.
  const std::string enable = Request(kLittle, 133);
  // A GetInputFocus of length 0, then a NoOperation of length 0 whose bytes
  // read as a 32-bit length of 127 units: a relay taking that for the
  // extended form passes the XTEST request behind it as a body, which the
  // server, reading both as 4-byte requests, carries out.
  const std::string smuggler = [] {
    std::string r = Hex("2b 00 0000 7f 00 0000") + Request(kLittle, 132, Hex("02 00 0200"));
    while (r.size() < 127 * 4) r += Hex("7f 00 0100");
    return r;
  }();
  auto badRequest = [](ByteOrder o, std::uint16_t seq, std::uint8_t op) { return str(BadRequestError(o, seq, op)); };
  struct Case {
    const char* name;
    ByteOrder order;
    std::string in;
    std::string toServer;
    std::string toClient;
    std::vector<std::uint16_t> rewrites;
    std::string err;  // what ends the relay once the input is used up
  };
  const Case cases[] = {
      {"core and allowed requests pass unchanged",
       kLittle,
       focus + Request(kLittle, 139, "render body") + enable + image + Request(kLittle, 99),
       focus + Request(kLittle, 139, "render body") + enable + image + Request(kLittle, 99),
       "",
       {},
       "connection closed"},
      {"hidden extension's query scheduled for rewrite",
       kLittle,
       focus + shm + render + focus,
       focus + shm + render + focus,
       "",
       {2},
       "connection closed"},
      {"prohibited request refused",
       kLittle,
       focus + Request(kLittle, 130, "shm attach") + focus,
       focus + noop + focus,
       badRequest(kLittle, 2, 130),
       {},
       "connection closed"},
      {"prohibited big request refused",
       kLittle,
       enable + BigRequest(kLittle, 132, std::string(1000, 'x')) + focus,
       enable + noop + focus,
       badRequest(kLittle, 2, 132),
       {},
       "connection closed"},
      // Core requests, but the server would let any local client through
      // on them: a display opened to every user of the machine, who may
      // then type into the user's terminal through XTEST.
      {"SetAccessControl refused",
       kLittle,
       focus + Request(kLittle, 111, {}, 0) + focus,
       focus + noop + focus,
       badRequest(kLittle, 2, 111),
       {},
       "connection closed"},
      {"ChangeHosts refused",
       kLittle,
       Request(kLittle, 109, Hex("05 00 1000") + std::string("localuser\0nobody", 16), 0) + focus,
       noop + focus,
       badRequest(kLittle, 1, 109),
       {},
       "connection closed"},
      {"big-endian refusal",
       kBig,
       Request(kBig, 43) + Request(kBig, 255) + QueryExtension(kBig, "XTEST"),
       Request(kBig, 43) + Hex("7f 00 0001") + QueryExtension(kBig, "XTEST"),
       badRequest(kBig, 2, 255),
       {3},
       "connection closed"},
      {"extended length of 1",
       kLittle,
       enable + focus + Hex("48 00 0000 01000000") + focus,
       enable + focus,
       "",
       {},
       "invalid X11 request length: 4"},
      {"length 0 before big requests are enabled",
       kLittle,
       focus + smuggler + focus,
       focus,
       "",
       {},
       "invalid X11 request length: 0"},
      {"BigReqEnable with another minor opcode enables nothing",
       kLittle,
       Request(kLittle, 133, {}, 1) + image,
       Request(kLittle, 133, {}, 1),
       "",
       {},
       "invalid X11 request length: 0"},
      {"BigReqEnable with a body enables nothing",
       kLittle,
       Request(kLittle, 133, "body") + image,
       Request(kLittle, 133, "body"),
       "",
       {},
       "invalid X11 request length: 0"},
      {"BigReqEnable of a hidden extension's opcode enables nothing",
       kLittle,
       Request(kLittle, 130) + image,
       noop,
       badRequest(kLittle, 1, 130),
       {},
       "invalid X11 request length: 0"},
      {"big-endian extended form once enabled",
       kBig,
       Request(kBig, 133) + BigRequest(kBig, 72, std::string(40, 'p')) + Request(kBig, 43),
       Request(kBig, 133) + BigRequest(kBig, 72, std::string(40, 'p')) + Request(kBig, 43),
       "",
       {},
       "connection closed"},
      {"query body too short for its name",
       kLittle,
       Request(kLittle, 98, Hex("1000 0000") + "MIT-SHM"),
       "",
       "",
       {},
       "X11 QueryExtension body too short: 12 bytes for a name of 16 bytes"},
      {"query body beyond the bound",
       kLittle,
       enable + BigRequest(kLittle, 98, std::string(70000, 'q')),
       enable,
       "",
       {},
       "X11 QueryExtension body too long: 70000 bytes"},
      {"request cut short",
       kLittle,
       enable + focus + image.substr(0, 20),
       enable + focus + image.substr(0, 20),
       "",
       {},
       "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemConn m(c.in, "", GetParam(), c.order);
    auto r = relayClientRequests(m.s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.err);
    EXPECT_EQ(m.server.Written(), c.toServer);
    EXPECT_EQ(m.client.Written(), c.toClient);
    std::vector<std::uint16_t> seqs;
    for (const auto& rw : m.s.replyRewriteQueue) {
      seqs.push_back(rw.seq);
      EXPECT_EQ(str(rw.body), str(QueryExtensionNotPresentReply(c.order, rw.seq)));
    }
    EXPECT_EQ(seqs, c.rewrites);
  }
}

// The name is the client's to choose, and debug lines reach the terminal
// too: it is logged as text.
TEST(RelayLogTest, QueryExtensionNameIsLoggedAsText) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  log::SetOutputs({p[1]});
  log::SetDebug(true);
  MemConn m(QueryExtension(kLittle, "\x1b]0;t\x07"), "", SIZE_MAX);
  (void)relayClientRequests(m.s);
  log::SetDebug(false);
  log::SetOutputs({STDERR_FILENO});
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  EXPECT_NE(got.find("QueryExtension: '\\x1b]0;t\\x07'"), std::string::npos) << got;
  EXPECT_NE(got.find("for rejection: '\\x1b]0;t\\x07'"), std::string::npos) << got;
}

TEST_P(RelayTest, Replies) {
  auto msg = [](ByteOrder o, std::uint8_t kind, std::uint16_t seq, std::uint32_t extraUnits, char fill) {
    std::string m(32, fill);
    m[0] = static_cast<char>(kind);
    Put16(o, reinterpret_cast<std::byte*>(m.data()) + 2, seq);
    Put32(o, reinterpret_cast<std::byte*>(m.data()) + 4, extraUnits);
    return m + std::string(kind == 1 || kind == 35 ? extraUnits * 4 : 0, fill);
  };
  const std::string notPresent7 = str(QueryExtensionNotPresentReply(kLittle, 7));
  struct Case {
    const char* name;
    ByteOrder order;
    std::string in;
    std::string toClient;
    std::size_t left;  // rewrites still queued
  };
  const Case cases[] = {
      {"reply replaced, its extra data dropped", kLittle,
       msg(kLittle, 2, 6, 0, 'e') + msg(kLittle, 1, 7, 3, 'r') + msg(kLittle, 1, 8, 1, 's'),
       msg(kLittle, 2, 6, 0, 'e') + notPresent7 + msg(kLittle, 1, 8, 1, 's'), 0},
      {"error for the sequence passes and settles it", kLittle, msg(kLittle, 0, 7, 9, 'x') + msg(kLittle, 1, 8, 0, 's'),
       msg(kLittle, 0, 7, 9, 'x') + msg(kLittle, 1, 8, 0, 's'), 0},
      {"event with the sequence keeps the rewrite", kLittle,
       msg(kLittle, 12, 7, 0, 'v') + msg(kLittle, 35, 7, 2, 'g') + msg(kLittle, 1, 7, 2, 'r'),
       msg(kLittle, 12, 7, 0, 'v') + msg(kLittle, 35, 7, 2, 'g') + notPresent7, 0},
      {"other sequences untouched", kLittle, msg(kLittle, 1, 5, 2, 'a') + msg(kLittle, 1, 6, 0, 'b'),
       msg(kLittle, 1, 5, 2, 'a') + msg(kLittle, 1, 6, 0, 'b'), 1},
      {"big-endian", kBig, msg(kBig, 1, 7, 0x101, 'r'), str(QueryExtensionNotPresentReply(kBig, 7)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemConn m("", c.in, GetParam(), c.order);
    m.s.replyRewriteQueue.push_back({7, QueryExtensionNotPresentReply(c.order, 7), "QueryExtension rejection: X"});
    auto r = relayServerReplies(m.s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrConnectionClosed));
    EXPECT_EQ(m.client.Written(), c.toClient);
    EXPECT_EQ(m.s.replyRewriteQueue.size(), c.left);
  }
}

TEST(RelaySequenceTest, SequenceNumbersWrapAt65536) {
  // Requests 1 to 65535, then the 65536th, which is numbered 0.
  std::string in;
  for (int i = 1; i <= 65535; ++i) in += Request(kLittle, 43);
  in += QueryExtension(kLittle, "MIT-SHM") + Request(kLittle, 200);
  MemConn m(in, "", SIZE_MAX);
  (void)relayClientRequests(m.s);
  ASSERT_EQ(m.s.replyRewriteQueue.size(), 1u);
  EXPECT_EQ(m.s.replyRewriteQueue.front().seq, 0);
  EXPECT_EQ(m.client.Written(), str(BadRequestError(kLittle, 1, 200)));

  std::string reply(32, '\0');
  reply[0] = 1;
  reply[8] = 1;  // present
  reply[9] = static_cast<char>(130);
  MemoryStream server(reply);
  MemoryStream client;
  surrogateInstance s(1, client, server, tables());
  s.replyRewriteQueue = m.s.replyRewriteQueue;
  (void)relayServerReplies(s);
  EXPECT_EQ(client.Written(), str(QueryExtensionNotPresentReply(kLittle, 0)));
}

// Both directions of a connection over real sockets, from the one thread
// that proxyConns runs on.
class SocketConn {
 public:
  SocketConn() {
    int c[2], x[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, x) != 0) {
      std::abort();
    }
    client_ = c[0];
    server_ = x[0];
    relay_ = std::thread([this, cs = c[1], xs = x[1]] {
      FdStream clientSide(cs), serverSide(xs);
      surrogateInstance s(0, clientSide, serverSide, tables());
      s.injectDelay = std::chrono::milliseconds(100);
      proxyConns(s);
    });
    // The setups: a little-endian client without authorization, accepted.
    EXPECT_TRUE(send(client_, Hex("6c 00 0b00 0000 0000 0000 0000")));
    EXPECT_EQ(recv(server_, 12), Hex("6c 00 0b00 0000 0000 0000 0000"));
    EXPECT_TRUE(send(server_, Hex("01 00 0b00 0000 0000")));
    EXPECT_EQ(recv(client_, 8), Hex("01 00 0b00 0000 0000"));
  }
  ~SocketConn() {
    ::shutdown(client_, SHUT_RDWR);
    relay_.join();
    ::close(client_);
    ::close(server_);
  }
  static bool send(int fd, const std::string& b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Exactly n bytes, or what came before the stream ended.
  static std::string recv(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    out.resize(got);
    return out;
  }
  int client_ = -1, server_ = -1;

 private:
  std::thread relay_;
};

std::string reply(std::uint16_t seq, char fill) {
  std::string m(32, fill);
  m[0] = 1;
  m[2] = static_cast<char>(seq & 0xff);
  m[3] = static_cast<char>(seq >> 8);
  m[4] = m[5] = m[6] = m[7] = 0;
  return m;
}

TEST(ProxyConnsTest, ARefusalWaitsForEarlierAnswersAndHoldsBackLaterRequests) {
  SocketConn c;
  const std::string focus = Request(kLittle, 43);
  // Request 1 is allowed, 2 is refused, 3 comes right behind it.
  ASSERT_TRUE(SocketConn::send(c.client_, focus + Request(kLittle, 130, "shm attach") + focus));
  // The server sees request 1 and the stand-in for 2, but 3 only once the
  // refusal is out.
  EXPECT_EQ(SocketConn::recv(c.server_, 8), focus + Hex("7f 00 0100"));
  // The answer to 1 comes late, though within the refusal's delay: the
  // client still gets it first, and meanwhile request 3 is held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pollfd early{c.server_, POLLIN, 0};
  EXPECT_EQ(::poll(&early, 1, 0), 0) << "a request behind a refusal reached the server before the refusal went out";
  ASSERT_TRUE(SocketConn::send(c.server_, reply(1, 'a')));
  EXPECT_EQ(SocketConn::recv(c.client_, 32), reply(1, 'a'));
  EXPECT_EQ(SocketConn::recv(c.client_, 32), str(BadRequestError(kLittle, 2, 130)));
  EXPECT_EQ(SocketConn::recv(c.server_, 4), focus);
  ASSERT_TRUE(SocketConn::send(c.server_, reply(3, 'c')));
  EXPECT_EQ(SocketConn::recv(c.client_, 32), reply(3, 'c'));
}

TEST(ProxyConnsTest, LongBodiesGoBothWaysAtOnce) {
  SocketConn c;
  // A big request one way (big requests enabled first) and a long reply
  // the other, both past the point where bodies go through the kernel
  // alone, written at the same time.
  const std::string image = Request(kLittle, 133) + BigRequest(kLittle, 72, std::string(3 << 20, 'p'));
  std::string longReply = reply(1, 'r');
  const std::uint32_t units = (2 << 20) / 4;
  longReply[4] = static_cast<char>(units & 0xff);
  longReply[5] = static_cast<char>((units >> 8) & 0xff);
  longReply[6] = static_cast<char>((units >> 16) & 0xff);
  longReply += std::string(2 << 20, 'q');
  // Each peer reads while it writes, as X clients and servers do.
  std::thread up([&] { EXPECT_TRUE(SocketConn::send(c.client_, image)); });
  std::thread down([&] { EXPECT_TRUE(SocketConn::send(c.server_, longReply)); });
  std::string gotUp;
  std::thread readUp([&] { gotUp = SocketConn::recv(c.server_, image.size()); });
  EXPECT_TRUE(SocketConn::recv(c.client_, longReply.size()) == longReply);
  readUp.join();
  EXPECT_TRUE(gotUp == image);
  up.join();
  down.join();
}

TEST(ProxyConnsTest, ALongBodyThatStallsHoldsNothingElseBack) {
  SocketConn c;
  // The client sends half of a big request and then waits for an event
  // before it sends the rest: the event must reach it meanwhile, and the
  // request must reach the server whole.
  const std::string image = Request(kLittle, 133) + BigRequest(kLittle, 72, std::string(3 << 20, 'p'));
  const std::size_t half = image.size() / 2;
  std::string gotUp;
  std::thread readUp([&] { gotUp = SocketConn::recv(c.server_, image.size()); });
  EXPECT_TRUE(SocketConn::send(c.client_, image.substr(0, half)));
  std::string event(32, 'e');
  event[0] = 12;  // Expose
  EXPECT_TRUE(SocketConn::send(c.server_, event));
  pollfd p{c.client_, POLLIN, 0};
  bool arrived = ::poll(&p, 1, 10000) == 1;
  EXPECT_TRUE(arrived) << "an event waited for the rest of a request";
  if (arrived) {
    EXPECT_EQ(SocketConn::recv(c.client_, 32), event);
  }
  // Sent in any case, so that the reader ends.
  EXPECT_TRUE(SocketConn::send(c.client_, image.substr(half)));
  readUp.join();
  EXPECT_TRUE(gotUp == image);
}

}  // namespace
}  // namespace cloistra::x11
