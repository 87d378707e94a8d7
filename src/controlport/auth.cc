// PROTOCOLINFO and AUTHENTICATE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "controlport/conn.h"
#include "controlport/safecookie.h"
#include "controlport/text.h"
#include "core/log.h"
#include "core/random.h"

namespace cloistra::controlport {
namespace {

// Empty pieces are kept: "a,,b" gives three pieces and an empty input gives one empty piece. The
// pieces are views into the caller's text, which has to outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    // Without a further separator, at is npos and substr takes all that is left.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Keeps the error of a request and drops the reply, for commands where only success matters.
Status status(const Result<Response>& r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

// Lenient by design of the loop: lines with fewer than two fields or an unknown keyword are
// skipped, and only an empty reply is an error.
Result<ProtocolInfo> ParseProtocolInfo(Response resp) {
  if (resp.Data.empty()) return Fail(Error("missing PIVERSION"));
  ProtocolInfo pi;
  // Data[0] is the PIVERSION line; nothing in it changes how the rest reads.
  for (std::size_t i = 1; i < resp.Data.size(); ++i) {
    // Blanks inside quotes do not split, so a cookie path containing one stays a single field.
    auto fields = SplitQuoted(resp.Data[i], '"', ' ');
    if (fields.size() < 2) continue;
    std::string_view second = fields[1];
    if (fields[0] == "AUTH") {
      if (!second.starts_with("METHODS=")) continue;
      // The 8 skips "METHODS=". "COOKIE,SAFECOOKIE" becomes two entries, and an empty piece, as
      // after a trailing comma, is dropped.
      for (auto m : splitOn(second.substr(8), ',')) {
        if (!m.empty()) pi.AuthMethods.emplace(m);
      }
      if (fields.size() >= 3 && fields[2].starts_with("COOKIEFILE=")) {
        // A value that cannot be unquoted leaves the path empty. That is no error here; safeCookie
        // refuses it if the method is really used.
        pi.CookieFile = Unquote(std::string_view(fields[2]).substr(11)).value_or("");
      }
    } else if (fields[0] == "VERSION" && second.starts_with("Vesk=")) {
      pi.VeskVersion = Unquote(second.substr(5)).value_or("");
    }
  }
  // Moved last, because the loop above still reads resp.Data.
  pi.RawResponse = std::move(resp);
  return pi;
}

Result<ProtocolInfo> Conn::ProtocolInfo() {
  // Held across the request: the daemon answers only one PROTOCOLINFO before
  // authentication, so two callers must not both ask.
  std::lock_guard l(piMu_);
  // Read once, so that using the cache and filling it follow the same answer even if
  // authentication completes in between.
  bool authed = isAuthenticated_.load();
  if (!authed && cachedPI_) return *cachedPI_;
  auto pi = TRY(ParseProtocolInfo(TRY(Request("PROTOCOLINFO"))));
  // A failed request has returned before this, so only a parsed reply is cached.
  if (!authed) cachedPI_ = pi;
  return pi;
}

namespace {

// The cookie path comes from the daemon: open it without blocking (a FIFO
// would hang us) and never read more than a cookie's worth.
Result<std::array<std::byte, kCookieLen>> readCookie(const std::string& path) {
  // For messages only; open gets the raw path.
  const std::string shown = log::Printable(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("failed to read COOKIEFILE: {}", ErrnoError("open " + shown)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read
  // below.
  if (::fstat(fd, &st) < 0) return Fail(Errorf("failed to read COOKIEFILE: {}", ErrnoError("stat " + shown)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("failed to read COOKIEFILE: {}: not a regular file", shown));
  if (st.st_size != static_cast<off_t>(kCookieLen)) {
    return Fail(Errorf("invalid cookie file length: {}", static_cast<long long>(st.st_size)));
  }
  std::array<std::byte, kCookieLen> buf{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for. If the file shrank after fstat, the loop ends
  // early and ParseCookie rejects the short length.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("failed to read COOKIEFILE: {}", ErrnoError("read " + shown)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return ParseCookie(std::span(buf.data(), got));
}

// Decodes one KEY=hex field. The length counts decoded bytes, so 32 bytes need 64 hex digits. The
// "missing" error drops the prefix's final '=' and reads "missing SERVERHASH".
Result<std::vector<std::byte>> hexField(std::string_view field, std::string_view prefix, std::string_view name,
                                        std::size_t len) {
  if (!field.starts_with(prefix)) return Fail(Errorf("missing {}", prefix.substr(0, prefix.size() - 1)));
  auto v = HexDecode(field.substr(prefix.size()));
  if (!v) return Fail(Wrapf(v.error(), "failed to decode {}: {}", name, v.error()));
  if (v->size() != len) return Fail(Errorf("invalid {} length: {}", name, v->size()));
  return v;
}

}  // namespace

Result<std::array<std::byte, kCookieLen>> ParseCookie(std::span<const std::byte> bytes) {
  if (bytes.size() != kCookieLen) return Fail(Errorf("invalid cookie file length: {}", bytes.size()));
  std::array<std::byte, kCookieLen> cookie{};
  std::copy(bytes.begin(), bytes.end(), cookie.begin());
  return cookie;
}

Result<AuthChallenge> ParseAuthChallenge(std::string_view reply) {
  // Two blanks in a row produce an empty extra field, so such a reply has four fields and fails
  // the count.
  auto fields = splitOn(reply, ' ');
  if (fields.size() != 3) return Fail(Error("invalid AUTHCHALLENGE response"));
  AuthChallenge c;
  c.ServerHash = TRY(hexField(fields[1], "SERVERHASH=", "ServerHash", kSafeCookieHashLen));
  c.ServerNonce = TRY(hexField(fields[2], "SERVERNONCE=", "ServerNonce", kNonceLen));
  return c;
}

// Proves knowledge of the cookie without sending it. The file is read before AUTHCHALLENGE goes
// out, so an unusable cookie fails without a further command.
Status Conn::safeCookie(const controlport::ProtocolInfo& pi) {
  if (pi.CookieFile.empty()) return Fail(Error("invalid (empty) COOKIEFILE"));
  auto cookie = TRY(readCookie(pi.CookieFile));
  std::array<std::byte, kNonceLen> clientNonce{};
  if (auto s = FillRandom(clientNonce); !s) return Fail(Errorf("failed to generate clientNonce: {}", s.error()));
  auto resp = TRY(Request("AUTHCHALLENGE SAFECOOKIE {}", HexEncode(clientNonce)));
  auto [serverHash, serverNonce] = TRY(ParseAuthChallenge(resp.Reply));

  // The daemon proves it read the same cookie before we prove we did.
  auto expected = SafeCookieHmac(kSafeCookieServerToController, cookie, clientNonce, serverNonce);
  // Returning here means that a daemon with the wrong hash never receives our proof.
  if (!SafeCookieEqual(expected, serverHash)) return Fail(Error("invalid ServerHash: mismatch"));
  // Same cookie and nonces but a different key constant, so this proof differs from the hash the
  // daemon sent.
  auto clientHash = SafeCookieHmac(kSafeCookieControllerToServer, cookie, clientNonce, serverNonce);
  return status(Request("AUTHENTICATE {}", HexEncode(clientHash)));
}

// Tries exactly one method, in the order NULL, SAFECOOKIE, HASHEDPASSWORD. If the chosen one
// fails, its error is returned and no other is attempted.
Status Conn::Authenticate(std::string_view password) {
  if (isAuthenticated_.load()) return {};
  auto pi = TRY(ProtocolInfo());
  Status st;
  if (pi.AuthMethods.contains("NULL")) {
    st = status(Request("AUTHENTICATE"));
  } else if (pi.AuthMethods.contains("SAFECOOKIE")) {
    st = safeCookie(pi);
  } else if (pi.AuthMethods.contains("HASHEDPASSWORD")) {
    if (password.empty()) return Fail(Error("password auth needs a password"));
    // Hex keeps blanks, quotes and line breaks in a password out of the command line: "pw" is sent
    // as 7077.
    st = status(Request("AUTHENTICATE {}", HexEncode(password)));
  } else {
    return Fail(Error("no supported authentication methods"));
  }
  // Set only on success, so a failed attempt may be repeated. From here on ProtocolInfo bypasses
  // its cache.
  if (st) isAuthenticated_ = true;
  return st;
}

}  // namespace cloistra::controlport
