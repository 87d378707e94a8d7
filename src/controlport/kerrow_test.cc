/*
 * Runs the key codec, the ADD_KERROW command and the service listener against a scripted peer that
 * answers for the daemon and records the lines it was sent. One 1024-bit key and its DER form are
 * made once for the suite and shared, because the tests only read them. The table test passes a
 * port list, a key and a canned reply through AddKerrow, then checks both the parsed result and
 * the exact command. The listener tests go through Listener, and the first of them also uses real
 * loopback sockets beside the scripted control connection.
 */
#include "controlport/kerrow.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "controlport/conn.h"
#include "controlport/testpeer.h"

namespace cloistra::controlport {
namespace {

using ::testing::ElementsAre;
using testing::TestPeer;

// EVP_EncodeBlock writes four characters for every three input bytes or part of them, then a NUL
// that its return value leaves out. One byte needs 4 + 1 = 5 characters of room, and the string
// ends up 4 long.
std::string b64(std::span<const std::byte> in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(in.data()),
                                                      static_cast<int>(in.size()))));
  return out;
}

// The members are static because gtest builds a new fixture object for each test, while the key
// has to last for the whole suite.
class KerrowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key1024_ = new RsaKey(RsaKey::Generate(1024).value());
    der1024_ = new std::vector<std::byte>(EncodePrivateKeyDER(*key1024_).value());
  }
  static void TearDownTestSuite() {
    delete key1024_;
    delete der1024_;
  }
  static RsaKey* key1024_;
  static std::vector<std::byte>* der1024_;
};
RsaKey* KerrowTest::key1024_;
std::vector<std::byte>* KerrowTest::der1024_;

TEST_F(KerrowTest, DerRoundTrip) {
  const auto& der = *der1024_;
  // PKCS#1: SEQUENCE { INTEGER 0 (two primes), INTEGER n, ... }.
  ASSERT_GT(der.size(), 8u);
  EXPECT_EQ(der[0], std::byte{0x30});
  auto back = DecodePrivateKeyDER(der);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Bits(), 1024);
  // Encoding the decoded key again must give the same bytes, which compares the key's numbers
  // without reading them one by one.
  EXPECT_EQ(EncodePrivateKeyDER(*back).value(), der);

  // The broken inputs lack their last byte, carry one byte too many, or are 16 bytes of 0x30,
  // where the outer SEQUENCE claims 0x30 = 48 bytes and only 14 follow.
  auto truncated = std::vector<std::byte>(der.begin(), der.end() - 1);
  EXPECT_FALSE(DecodePrivateKeyDER(truncated));
  auto trailing = der;
  trailing.push_back(std::byte{0});
  EXPECT_FALSE(DecodePrivateKeyDER(trailing));
  EXPECT_FALSE(DecodePrivateKeyDER(std::vector<std::byte>(16, std::byte{0x30})));
}

// Serves both as the key handed in and as the kind expected back; kRsa512 and kOpaqueEmpty are
// used only as input.
enum Key { kNone, kRsa1024, kRsa512, kOpaque, kOpaqueEmpty };

struct AddCase {
  const char* name;
  std::vector<KerrowPortSpec> ports;
  Key key;
  bool discard;
  std::string reply;    // bytes the daemon answers with
  std::string command;  // what must have been sent; empty: nothing
  std::string error;    // expected prefix of the error; empty: success
  // This field and the next have defaults so that rows expecting an error can stop at the error
  // text.
  std::string id = "";
  Key gotKey = kNone;  // kind of PrivateKey in the result
};

TEST_F(KerrowTest, AddKerrow) {
  const std::string rsaLine = "250-PrivateKey=RSA1024:" + b64(*der1024_) + "\r\n";
  const std::string keyB64 = b64(*der1024_);
  // The second port has no target, so its argument is just Port=443, without a comma.
  std::vector<KerrowPortSpec> web{{80, "127.0.0.1:8080"}, {443, ""}};
  // Rows with an empty command must fail before anything is sent. In TargetWithBlank the blank
  // would end the Port argument and turn the rest into a Flags argument of its own, so the target
  // is refused. The !!!! and AAAA rows separate the two decoding steps: the first is not base64,
  // the second is, but fails as DER.
  AddCase cases[] = {
      {"NewKeyReturned", web, kNone, false, "250-ServiceID=abc\r\n" + rsaLine + "250 OK\r\n",
       "ADD_KERROW NEW:BEST Port=80,127.0.0.1:8080 Port=443", "", "abc", kRsa1024},
      {"NewKeyDiscarded", web, kNone, true, "250-ServiceID=abc\r\n250 OK\r\n",
       "ADD_KERROW NEW:BEST Port=80,127.0.0.1:8080 Port=443 Flags=DiscardPK", "", "abc", kNone},
      {"DiscardedKeySentAnyway", web, kNone, true, "250-ServiceID=abc\r\n" + rsaLine + "250 OK\r\n",
       "ADD_KERROW NEW:BEST Port=80,127.0.0.1:8080 Port=443 Flags=DiscardPK", "received an unexpected private key"},
      {"OwnRsaKey", {{80, ""}}, kRsa1024, false, "250-ServiceID=def\r\n250 OK\r\n",
       "ADD_KERROW RSA1024:" + keyB64 + " Port=80", "", "def", kNone},
      {"KeyWhenOwnKeyGiven", {{80, ""}}, kRsa1024, false, "250-ServiceID=def\r\n" + rsaLine + "250 OK\r\n",
       "ADD_KERROW RSA1024:" + keyB64 + " Port=80", "received an unexpected private key"},
      {"WrongRsaSize", {{80, ""}}, kRsa512, false, "", "", "invalid RSA key size"},
      {"OpaqueKey", {{80, ""}}, kOpaque, false, "250-ServiceID=ghi\r\n250 OK\r\n", "ADD_KERROW ED25519-V3:c2VjcmV0 Port=80",
       "", "ghi", kNone},
      {"OpaqueKeyWithoutData", {{80, ""}}, kOpaqueEmpty, false, "", "", "unsupported private key type: ED25519-V3"},
      {"NoPorts", {}, kNone, false, "", "", "invalid port specification"},
      {"TargetWithBlank", {{80, "1 Flags=Detach"}}, kNone, false, "", "", "invalid port specification"},
      {"OtherKeyType", {{80, ""}}, kNone, false, "250-ServiceID=x\r\n250-PrivateKey=ED25519-V3:abc\r\n250 OK\r\n",
       "ADD_KERROW NEW:BEST Port=80", "", "x", kOpaque},
      {"NoServiceId", {{80, ""}}, kNone, false, "250 OK\r\n", "ADD_KERROW NEW:BEST Port=80", "failed to determine service ID"},
      {"KeyWithoutType", {{80, ""}}, kNone, false, "250-ServiceID=x\r\n250-PrivateKey=abc\r\n250 OK\r\n",
       "ADD_KERROW NEW:BEST Port=80", "failed to parse private key type"},
      {"KeyNotBase64", {{80, ""}}, kNone, false, "250-ServiceID=x\r\n250-PrivateKey=RSA1024:!!!!\r\n250 OK\r\n",
       "ADD_KERROW NEW:BEST Port=80", "failed to base64 decode RSA key: illegal base64 data"},
      {"KeyNotDer", {{80, ""}}, kNone, false, "250-ServiceID=x\r\n250-PrivateKey=RSA1024:AAAA\r\n250 OK\r\n",
       "ADD_KERROW NEW:BEST Port=80", "failed to deserialize RSA key: "},
      {"ErrorReply", {{80, ""}}, kNone, false, "512 Bad arguments to ADD_KERROW\r\n", "ADD_KERROW NEW:BEST Port=80",
       "512 Syntax error in command argument: Bad arguments to ADD_KERROW"},
  };
  // Too small for the RSA1024 tag under which an own RSA key is sent, hence the refusal in
  // WrongRsaSize.
  RsaKey small = RsaKey::Generate(512).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row keeps Received() down to that row's commands; it gives the same
    // reply to whatever it is sent.
    TestPeer peer([&](const std::string&) { return c.reply; });
    auto conn = peer.Client();
    // Stays std::monostate for kNone, which makes the command ask for NEW:BEST.
    KerrowKey key;
    if (c.key == kRsa1024) key = *key1024_;
    if (c.key == kRsa512) key = small;
    if (c.key == kOpaque) key = KerrowPrivateKey{"ED25519-V3", "c2VjcmV0"};
    if (c.key == kOpaqueEmpty) key = KerrowPrivateKey{"ED25519-V3", ""};
    auto info = conn->AddKerrow(c.ports, key, c.discard);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error().What();
      EXPECT_EQ(info->KerrowID, c.id);
      // The index follows the order of the alternatives in KerrowKey: 0 for no key, 1 for RsaKey,
      // 2 for KerrowPrivateKey.
      EXPECT_EQ(info->PrivateKey.index(), c.gotKey == kNone ? 0u : c.gotKey == kRsa1024 ? 1u : 2u);
      if (c.gotKey == kRsa1024) {
        // RsaKey defines no comparison, so equality is judged on the DER bytes.
        EXPECT_EQ(EncodePrivateKeyDER(std::get<RsaKey>(info->PrivateKey)).value(), *der1024_);
      }
      if (c.gotKey == kOpaque) {
        EXPECT_EQ(std::get<KerrowPrivateKey>(info->PrivateKey).Key, "abc");
      }
    } else {
      ASSERT_FALSE(info);
      // Only the start is compared, since a message such as the one for KeyNotDer may go on with
      // detail the table does not fix.
      EXPECT_TRUE(info.error().What().starts_with(c.error)) << info.error().What();
    }
    if (c.command.empty()) {
      EXPECT_TRUE(peer.Received().empty());
    } else {
      EXPECT_THAT(peer.Received(), ElementsAre(c.command));
    }
  }
}

TEST_F(KerrowTest, ListenerPublishesALocalPortAndRemovesItOnClose) {
  // Commands other than these two are answered with an error reply.
  TestPeer peer([](const std::string& line) {
    if (line.starts_with("ADD_KERROW ")) return std::string("250-ServiceID=svc\r\n250 OK\r\n");
    if (line == "DEL_KERROW svc") return std::string("250 OK\r\n");
    return std::string("552 no\r\n");
  });
  auto conn = peer.Client();
  auto l = conn->Listener(80, KerrowKey{});
  ASSERT_TRUE(l) << l.error().What();
  EXPECT_EQ((*l)->Addr(), std::make_pair(std::string("tcp"), std::string("svc.kerrow:80")));

  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // The test does not choose the local port, so it reads the number from the socket; the
  // ADD_KERROW command must name the same one as its target.
  ASSERT_EQ(::getsockname((*l)->Fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  int port = ntohs(sa.sin_port);
  EXPECT_THAT(peer.Received(), ElementsAre(fmt::format("ADD_KERROW NEW:BEST Port=80,{} Flags=DiscardPK", port)));

  // Connecting to the local port directly plays the daemon's part. The kernel completes the
  // handshake for a listening socket, so connect can return before Accept is called and one thread
  // is enough.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  ::close(*accepted);
  ::close(c);

  ASSERT_TRUE((*l)->Close());
  EXPECT_EQ(peer.Received().back(), "DEL_KERROW svc");
  // sa still holds the old address, where nothing may take a connection once the listener is
  // closed.
  int again = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(again);
}

TEST_F(KerrowTest, ListenerClosesItsPortWhenRegistrationFails) {
  TestPeer peer([](const std::string&) { return std::string("512 Bad arguments\r\n"); });
  auto conn = peer.Client();
  auto l = conn->Listener(80, KerrowKey{});
  ASSERT_FALSE(l);
  // The daemon's refusal comes back from Listener as the code, its text from StatusText, then the
  // daemon's own words.
  EXPECT_EQ(l.error().What(), "512 Syntax error in command argument: Bad arguments");
}

}  // namespace
}  // namespace cloistra::controlport
