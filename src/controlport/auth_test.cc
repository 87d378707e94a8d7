// Authenticate and ProtocolInfo against a scripted daemon that really
// checks the SAFECOOKIE and password proofs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "controlport/conn.h"
#include "controlport/safecookie.h"
#include "controlport/testpeer.h"
#include "controlport/text.h"
#include "core/fsutil.h"

namespace cloistra::controlport {
namespace {

using ::testing::ElementsAre;
using testing::TestPeer;

// A view, not a copy: the string has to live as long as the span is used.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// 32 raw bytes, sent as 64 hex digits. Being fixed, it lets the daemon recompute both hashes
// without storing a nonce of its own.
const std::string kServerNonce(32, 'N');

// The daemon's side of authentication. `challenge` turns the correct server
// hash and nonce (hex) into the AUTHCHALLENGE reply text, so cases can break it.
struct FakeAuthDaemon {
  std::string methods;
  std::string cookieFileField;  // the COOKIEFILE= value as sent, quotes included
  // Kept apart from the file on disk, so the daemon's idea of the cookie does not depend on what a
  // case writes there.
  std::string cookie;           // what the daemon believes the cookie is
  std::string password;
  std::function<std::string(const std::string& hash, const std::string& nonce)> challenge;
  // Empty until an AUTHCHALLENGE has been accepted; the AUTHENTICATE branch uses that to tell
  // which kind of proof to expect.
  std::string clientNonce;

  // Takes one command without its line ending and returns the complete reply text, line endings
  // included. The nonce is the only thing that changes between calls.
  std::string operator()(const std::string& line) {
    if (line == "PROTOCOLINFO") {
      std::string auth = "250-AUTH METHODS=" + methods;
      if (!cookieFileField.empty()) auth += " COOKIEFILE=" + cookieFileField;
      return "250-PROTOCOLINFO 1\r\n" + auth + "\r\n250-VERSION Vesk=\"0.1\"\r\n250 OK\r\n";
    }
    if (line.starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
      // 25 is the length of "AUTHCHALLENGE SAFECOOKIE " with its trailing blank, so only the hex
      // digits are decoded.
      auto cn = HexDecode(line.substr(25));
      if (!cn || cn->size() != 32) return "512 bad nonce\r\n";
      // Stored as raw bytes, because the hashes on both sides run over the decoded nonce and not
      // over its hex text.
      clientNonce.assign(reinterpret_cast<const char*>(cn->data()), cn->size());
      auto h = SafeCookieHmac(kSafeCookieServerToController, bytes(cookie), bytes(clientNonce), bytes(kServerNonce));
      auto reply = challenge ? challenge(HexEncode(h), HexEncode(kServerNonce))
                             : "AUTHCHALLENGE SERVERHASH=" + HexEncode(h) + " SERVERNONCE=" + HexEncode(kServerNonce);
      return "250 " + reply + "\r\n";
    }
    // The bare command succeeds only if NULL was offered, so a client that skips its proof under
    // another method gets a 515.
    if (line == "AUTHENTICATE") return methods.find("NULL") != std::string::npos ? "250 OK\r\n" : "515 no\r\n";
    if (line.starts_with("AUTHENTICATE ")) {
      std::string proof = line.substr(13);
      auto c2s = SafeCookieHmac(kSafeCookieControllerToServer, bytes(cookie), bytes(clientNonce), bytes(kServerNonce));
      // After a challenge only the cookie proof counts, and without one only the password does. A
      // client that mixes the two methods is therefore refused.
      if (!clientNonce.empty() && proof == HexEncode(c2s)) return "250 OK\r\n";
      if (clientNonce.empty() && !password.empty() && proof == HexEncode(password)) return "250 OK\r\n";
      return "515 Authentication failed: Password did not match\r\n";
    }
    return "514 Authentication required.\r\n";
  }
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/controlport-auth-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Every call writes the same path, so a later cookie replaces the earlier one within a test.
  std::string cookieFile(const std::string& content) {
    std::string p = JoinPath(dir_, "cookie");
    EXPECT_TRUE(WriteFileAtomic(p, content, 0600));
    return p;
  }
  std::string dir_;
};

// One row of the Methods table: what the daemon offers, what the client is given, and the outcome
// and commands that must follow.
struct AuthCase {
  const char* name;
  std::string methods;
  // The client's password. The daemon's own is "pw" in every row, so any other value here is a
  // wrong one.
  std::string password;
  // Cookie file content; nullopt means the daemon names no file.
  std::optional<std::string> cookieFile;
  // Null makes the daemon answer the challenge correctly.
  std::function<std::string(const std::string&, const std::string&)> challenge;
  std::string error;  // empty: success
  // One prefix for each expected command, in order. The number has to match too, so a command sent
  // after a failure is caught.
  std::vector<std::string> sentPrefixes;
};

TEST_F(AuthTest, Methods) {
  const std::string cookie(32, 'c');
  // Builds a hook that ignores the correct hash and nonce and sends the given text instead.
  auto challenge = [](std::string reply) {
    return [reply](const std::string&, const std::string&) { return reply; };
  };
  auto hashHex = [](const std::string& h, const std::string& n) {
    std::string tampered = h;
    // Changes one digit but stays valid hex of the right length, so the reply passes parsing and
    // fails only at the comparison.
    tampered[0] = tampered[0] == '0' ? '1' : '0';
    return "AUTHCHALLENGE SERVERHASH=" + tampered + " SERVERNONCE=" + n;
  };
  // The challenge rows follow the parser's order: field count, then the hash, then the nonce.
  // Hence ShortHash can carry a nonce of "00" that is never reached, while the nonce rows need a
  // hash of full length. 32 digits decode to 16 bytes and 62 digits to 31, which are the lengths
  // in the errors.
  AuthCase cases[] = {
      {"Null", "NULL", "", std::nullopt, nullptr, "", {"PROTOCOLINFO", "AUTHENTICATE"}},
      {"NullPreferredOverOthers", "HASHEDPASSWORD,SAFECOOKIE,NULL", "pw", cookie, nullptr, "",
       {"PROTOCOLINFO", "AUTHENTICATE"}},
      {"SafeCookie", "COOKIE,SAFECOOKIE", "", cookie, nullptr, "",
       {"PROTOCOLINFO", "AUTHCHALLENGE SAFECOOKIE ", "AUTHENTICATE "}},
      {"SafeCookiePreferredOverPassword", "HASHEDPASSWORD,SAFECOOKIE", "pw", cookie, nullptr, "",
       {"PROTOCOLINFO", "AUTHCHALLENGE SAFECOOKIE ", "AUTHENTICATE "}},
      {"HashedPassword", "HASHEDPASSWORD", "pw", std::nullopt, nullptr, "", {"PROTOCOLINFO", "AUTHENTICATE 7077"}},
      {"WrongPassword", "HASHEDPASSWORD", "wrong", std::nullopt, nullptr,
       "515 Bad authentication: Authentication failed: Password did not match", {"PROTOCOLINFO", "AUTHENTICATE "}},
      {"PasswordMissing", "HASHEDPASSWORD", "", std::nullopt, nullptr, "password auth needs a password",
       {"PROTOCOLINFO"}},
      {"PlainCookieOnly", "COOKIE", "", cookie, nullptr, "no supported authentication methods", {"PROTOCOLINFO"}},
      {"NoCookieFile", "SAFECOOKIE", "", std::nullopt, nullptr, "invalid (empty) COOKIEFILE", {"PROTOCOLINFO"}},
      {"ShortCookie", "SAFECOOKIE", "", std::string(31, 'c'), nullptr, "invalid cookie file length: 31",
       {"PROTOCOLINFO"}},
      {"TamperedServerHash", "SAFECOOKIE", "", cookie, hashHex, "invalid ServerHash: mismatch",
       {"PROTOCOLINFO", "AUTHCHALLENGE SAFECOOKIE "}},
      {"TwoFields", "SAFECOOKIE", "", cookie, challenge("AUTHCHALLENGE SERVERHASH=00"),
       "invalid AUTHCHALLENGE response", {"PROTOCOLINFO", "AUTHCHALLENGE"}},
      {"DoubleBlank", "SAFECOOKIE", "", cookie, challenge("AUTHCHALLENGE  SERVERHASH=00 SERVERNONCE=00"),
       "invalid AUTHCHALLENGE response", {"PROTOCOLINFO", "AUTHCHALLENGE"}},
      {"NoServerHash", "SAFECOOKIE", "", cookie, challenge("AUTHCHALLENGE X=00 SERVERNONCE=00"), "missing SERVERHASH",
       {"PROTOCOLINFO", "AUTHCHALLENGE"}},
      {"BadHashHex", "SAFECOOKIE", "", cookie, challenge("AUTHCHALLENGE SERVERHASH=zz SERVERNONCE=00"),
       "failed to decode ServerHash: invalid hex digit at offset 0", {"PROTOCOLINFO", "AUTHCHALLENGE"}},
      {"ShortHash", "SAFECOOKIE", "", cookie,
       challenge("AUTHCHALLENGE SERVERHASH=" + std::string(32, 'a') + " SERVERNONCE=00"),
       "invalid ServerHash length: 16", {"PROTOCOLINFO", "AUTHCHALLENGE"}},
      {"NoServerNonce", "SAFECOOKIE", "", cookie,
       challenge("AUTHCHALLENGE SERVERHASH=" + std::string(64, 'a') + " NONCE=00"), "missing SERVERNONCE",
       {"PROTOCOLINFO", "AUTHCHALLENGE"}},
      {"OddNonceHex", "SAFECOOKIE", "", cookie,
       challenge("AUTHCHALLENGE SERVERHASH=" + std::string(64, 'a') + " SERVERNONCE=abc"),
       "failed to decode ServerNonce: odd length hex string", {"PROTOCOLINFO", "AUTHCHALLENGE"}},
      {"ShortNonce", "SAFECOOKIE", "", cookie,
       challenge("AUTHCHALLENGE SERVERHASH=" + std::string(64, 'a') + " SERVERNONCE=" + std::string(62, 'a')),
       "invalid ServerNonce length: 31", {"PROTOCOLINFO", "AUTHCHALLENGE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthDaemon d{c.methods, "", cookie, "pw", c.challenge, ""};
    // The quotes are part of the field: without them the path would not be accepted. Rows without
    // a file leave the field empty, and the daemon then omits COOKIEFILE.
    if (c.cookieFile) d.cookieFileField = "\"" + cookieFile(*c.cookieFile) + "\"";
    // Passed by reference, so the peer works on d itself. d is declared first and so outlives the
    // peer.
    TestPeer peer(std::ref(d));
    auto conn = peer.Client();
    auto st = conn->Authenticate(c.password);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
    // A refused or aborted attempt must not leave the connection marked as authenticated.
    EXPECT_EQ(conn->IsAuthenticated(), c.error.empty());
    auto sent = peer.Received();
    // Fatal on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(sent.size(), c.sentPrefixes.size()) << ::testing::PrintToString(sent);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sent[i].starts_with(c.sentPrefixes[i])) << sent[i];
  }
}

TEST_F(AuthTest, CookieFileProblems) {
  // In the last row the doubled backslashes send escapes, not control bytes. Unquoting turns \n,
  // \x1b and \a into real bytes for the open, and the message shows them again as \x0a, \x1b and
  // \x07.
  struct {
    const char* name;
    std::string field;
    std::string error;
  } cases[] = {
      {"Missing", "\"" + dir_ + "/absent\"", "failed to read COOKIEFILE: open " + dir_ + "/absent: No such file or directory"},
      {"Directory", "\"" + dir_ + "\"", "failed to read COOKIEFILE: " + dir_ + ": not a regular file"},
      // A FIFO would block a plain open for ever.
      {"Fifo", "\"" + dir_ + "/fifo\"", "failed to read COOKIEFILE: " + dir_ + "/fifo: not a regular file"},
      {"Unquoted", dir_ + "/cookie", "invalid (empty) COOKIEFILE"},
      // The daemon's path reaches the log and the terminal in the error.
      {"PathWithControls", "\"" + dir_ + "/a\\nb\\x1b]0;x\\a\"",
       "failed to read COOKIEFILE: open " + dir_ + "/a\\x0ab\\x1b]0;x\\x07: No such file or directory"},
  };
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // A valid cookie does exist at that path, so the Unquoted row fails because of its missing
  // quotes and not because of a missing file.
  cookieFile(std::string(32, 'c'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon's cookie can stay empty, since each of these rows fails before a challenge is
    // sent.
    FakeAuthDaemon d{"SAFECOOKIE", c.field, "", "", nullptr, ""};
    TestPeer peer(std::ref(d));
    auto st = peer.Client()->Authenticate("");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
}

TEST_F(AuthTest, AuthenticatedConnectionSendsNothingMore) {
  FakeAuthDaemon d{"NULL", "", "", "", nullptr, ""};
  TestPeer peer(std::ref(d));
  auto conn = peer.Client();
  ASSERT_TRUE(conn->Authenticate(""));
  // Returns early with success, without looking at the password or at the offered methods.
  ASSERT_TRUE(conn->Authenticate("ignored"));
  EXPECT_THAT(peer.Received(), ElementsAre("PROTOCOLINFO", "AUTHENTICATE"));
}

TEST_F(AuthTest, ProtocolInfoIsAskedOnceBeforeAuthentication) {
  FakeAuthDaemon d{"NULL", "", "", "", nullptr, ""};
  TestPeer peer(std::ref(d));
  auto conn = peer.Client();
  auto first = conn->ProtocolInfo();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->VeskVersion, "0.1");
  // Answered from the cache. Authenticate below takes the methods from there as well, so neither
  // call adds a PROTOCOLINFO to the list.
  ASSERT_TRUE(conn->ProtocolInfo());
  ASSERT_TRUE(conn->Authenticate(""));
  // Authenticated, the daemon answers again, so the cache is not used.
  ASSERT_TRUE(conn->ProtocolInfo());
  // Four client calls, three commands: the second ProtocolInfo sent nothing, and Authenticate sent
  // only its own command.
  EXPECT_THAT(peer.Received(), ElementsAre("PROTOCOLINFO", "AUTHENTICATE", "PROTOCOLINFO"));
}

}  // namespace
}  // namespace cloistra::controlport
