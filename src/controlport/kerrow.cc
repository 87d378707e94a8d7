/*
 * Publishes and withdraws services over a control connection and converts the RSA keys they use.
 * AddKerrow turns ports and a key into one command line for Request, and ParseAddKerrowReply takes
 * the answer apart; RSA keys pass through DER and base64 in both directions. Listener binds a
 * loopback socket first, because the command has to name its port, and then hands the socket to a
 * KerrowListener. That object keeps a plain pointer to its Conn and uses it to delete the service,
 * so the Conn must live until the listener is closed.
 */
#include "controlport/kerrow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>

#include "controlport/conn.h"

namespace cloistra::controlport {
namespace {

// Call this right after the failing call and on the same thread, as OpenSSL queues errors per
// thread. It reports the oldest entry and clears the rest, so that a later failure does not show a
// leftover.
Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

std::string base64Encode(std::span<const std::byte> in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four input bytes need 8 + 1; the resize to n = 8 drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::vector<std::byte>> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Fail(Error("illegal base64 data: bad length"));
  std::vector<std::byte> out(in.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return Fail(Error("illegal base64 data"));
  // EVP_DecodeBlock counts the bytes that padding stands for.
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  // "TQ==" decodes to n = 3 with pad = 2, which leaves the one real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

void RsaKey::freeKey(EVP_PKEY* k) { EVP_PKEY_free(k); }

Result<RsaKey> RsaKey::Generate(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (k == nullptr) return Fail(sslError("RSA key generation failed"));
  return RsaKey(k);
}

int RsaKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }

Result<std::vector<std::byte>> EncodePrivateKeyDER(const RsaKey& key) {
  // i2d_PrivateKey would write a different structure for another key type.
  if (EVP_PKEY_get_base_id(key.Get()) != EVP_PKEY_RSA) return Fail(Error("not an RSA key"));
  // For an RSA key the type-specific form is PKCS#1 RSAPrivateKey.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key.Get(), &der);
  if (n <= 0) return Fail(sslError("encoding RSA key"));
  std::vector<std::byte> out(reinterpret_cast<std::byte*>(der), reinterpret_cast<std::byte*>(der) + n);
  // i2d_PrivateKey allocated this buffer because der was null. It holds the private key, so it is
  // wiped before it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

Result<RsaKey> DecodePrivateKeyDER(std::span<const std::byte> der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (k == nullptr) return Fail(sslError("invalid RSA private key"));
  // From here key owns k, so the early returns below free it.
  RsaKey key(k);
  // d2i_PrivateKey moved p past the bytes it used; the span must end exactly there.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Error("trailing data after RSA private key"));
  }
  BIGNUM* third = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1) {
    BN_free(third);
    return Fail(Error("RSA private key has more than two primes"));
  }
  // For an ordinary two-prime key the lookup above fails and may queue an error, which a later
  // sslError would otherwise report.
  ERR_clear_error();
  return key;
}

Result<KerrowInfo> Conn::AddKerrow(std::span<const KerrowPortSpec> ports, const KerrowKey& key, bool discardKey) {
  if (ports.empty()) return Fail(Error("invalid port specification"));
  std::string portText;
  for (const auto& p : ports) {
    // A blank would let a target add arguments of its own to the command.
    if (p.Target.find(' ') != std::string::npos) return Fail(Error("invalid port specification"));
    // Port 80 with target "8080" gives " Port=80,8080", with no target " Port=80". The leading
    // blank separates it from the key or the previous port.
    portText += fmt::format(" Port={}", p.VirtPort);
    if (!p.Target.empty()) portText += "," + p.Target;
  }

  std::string keyText;
  bool wantKey = false;
  if (const auto* rsa = std::get_if<RsaKey>(&key)) {
    // The key is sent under the tag "RSA1024", so no other size fits.
    if (rsa->Bits() != 1024) return Fail(Error("invalid RSA key size"));
    auto der = EncodePrivateKeyDER(*rsa);
    if (!der) return Fail(Wrapf(der.error(), "failed to serialize RSA key: {}", der.error()));
    keyText = "RSA1024:" + base64Encode(*der);
  } else if (const auto* other = std::get_if<KerrowPrivateKey>(&key)) {
    // Type and key are joined by a colon and split again at the first one, so the type must not
    // contain any. A blank in either would split the argument.
    if (other->Key.empty() || other->KeyType.find_first_of(" :") != std::string::npos ||
        other->Key.find(' ') != std::string::npos) {
      return Fail(Errorf("unsupported private key type: {}", other->KeyType));
    }
    keyText = other->KeyType + ":" + other->Key;
  } else {
    keyText = "NEW:BEST";
    wantKey = !discardKey;
  }

  bool newKey = std::holds_alternative<std::monostate>(key);
  // discardKey counts only for a new key: "ADD_KERROW NEW:BEST Port=80,8080 Flags=DiscardPK". With
  // a given key it is ignored.
  auto resp = TRY(Request("ADD_KERROW {}{}{}", keyText, portText, newKey && discardKey ? " Flags=DiscardPK" : ""));
  return ParseAddKerrowReply(std::move(resp), wantKey);
}

Result<KerrowInfo> ParseAddKerrowReply(Response resp, bool wantKey) {
  KerrowInfo info;
  for (const auto& d : resp.Data) {
    std::string_view entry = d;
    if (entry.starts_with("ServiceID=")) {
      info.KerrowID = entry.substr(10);
    } else if (entry.starts_with("PrivateKey=")) {
      // A key that was not asked for means that the reply does not fit the command, so the whole
      // result is refused.
      if (!wantKey) return Fail(Error("received an unexpected private key"));
      entry.remove_prefix(11);
      std::size_t colon = entry.find(':');
      if (colon == std::string_view::npos) return Fail(Error("failed to parse private key type"));
      std::string_view type = entry.substr(0, colon), blob = entry.substr(colon + 1);
      if (type == "RSA1024") {
        auto der = base64Decode(blob);
        if (!der) return Fail(Wrapf(der.error(), "failed to base64 decode RSA key: {}", der.error()));
        auto k = DecodePrivateKeyDER(*der);
        if (!k) return Fail(Wrapf(k.error(), "failed to deserialize RSA key: {}", k.error()));
        info.PrivateKey = std::move(*k);
      } else {
        info.PrivateKey = KerrowPrivateKey{std::string(type), std::string(blob)};
      }
    }
  }
  if (info.KerrowID.empty()) return Fail(Error("failed to determine service ID"));
  // Moved only now, because the loop's views point into the strings of resp.Data.
  info.RawResponse = std::move(resp);
  return info;
}

Status Conn::DeleteKerrow(std::string_view serviceID) {
  // An empty ID or one with a blank would change the command's arguments. Line breaks are refused
  // later, by Request.
  if (serviceID.empty() || serviceID.find(' ') != std::string_view::npos) {
    return Fail(Errorf("invalid service ID: {}", serviceID));
  }
  TRY(Request("DEL_KERROW {}", serviceID));
  return {};
}

Result<std::unique_ptr<KerrowListener>> Conn::Listener(std::uint16_t virtPort, const KerrowKey& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    Error e = ErrnoError("listen tcp 127.0.0.1:0");
    ::close(fd);
    return Fail(e);
  }
  socklen_t len = sizeof sa;
  // The bind used port 0, so the kernel chose the port; this call reads it back for the command.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0 || sa.sin_family != AF_INET) {
    ::close(fd);
    return Fail(Error("failed to extract local port"));
  }
  KerrowPortSpec spec{virtPort, std::to_string(ntohs(sa.sin_port))};
  // Without a key of our own nobody could use a generated one again.
  auto info = AddKerrow(std::span(&spec, 1), key, std::holds_alternative<std::monostate>(key));
  // Until the KerrowListener takes fd over, each failure path here has to close it.
  if (!info) {
    ::close(fd);
    return Fail(info.error());
  }
  return std::make_unique<KerrowListener>(this, fd, std::move(*info), virtPort);
}

KerrowListener::KerrowListener(Conn* conn, int fd, KerrowInfo info, std::uint16_t virtPort)
    : conn_(conn), fd_(fd), info_(std::move(info)), virtPort_(virtPort) {}

// Closing waits for the daemon's reply to the delete command, so destruction can block; the status
// is lost here, and callers who need it call Close themselves.
KerrowListener::~KerrowListener() { (void)Close(); }

Result<int> KerrowListener::Accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno != EINTR) return Fail(ErrnoError("accept"));
  }
}

std::pair<std::string, std::string> KerrowListener::Addr() const {
  // The service's public address, not the loopback one that the socket is bound to.
  return {"tcp", fmt::format("{}.kerrow:{}", info_.KerrowID, virtPort_)};
}

Status KerrowListener::Close() {
  if (fd_ < 0) return {};
  ::close(fd_);
  // Marked closed before the delete is tried, so a failed delete is reported once and not
  // repeated; a later Close or the destructor does nothing.
  fd_ = -1;
  return conn_->DeleteKerrow(info_.KerrowID);
}

}  // namespace cloistra::controlport
