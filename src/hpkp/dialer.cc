/*
 * Opens TLS client connections and, for a host with a pin policy, lets the handshake succeed only
 * when a certificate key matches a pin. Dialer::Dial builds a PinCheck for the host, obtains a
 * connected descriptor, installs the check in a fresh SSL_CTX and starts the handshake. OpenSSL
 * then calls PinCheck::verify, which notes a mismatch in failed_; Outcome turns that into
 * ErrPinNotValid once the handshake has failed. The context holds a plain pointer to the check, so
 * the check must stay in place from Install until the handshake ends.
 */
#include "hpkp/dialer.h"

#include "net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <memory>
#include <optional>
#include <ctime>

namespace cloistra::hpkp {

const Error& ErrPinNotValid = *new Error("pin was not valid");

namespace {

bool isIPLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Makes verification also check that the certificate is for `name`.
void expectName(X509_VERIFY_PARAM* p, const std::string& name) {
  // An address is compared with the certificate's IP entries and a name with its DNS entries, so
  // the two need different setters.
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(p, name.c_str(), name.size());
  }
}

std::string opensslError(SSL* ssl) {
  std::string text;
  // Empties the thread's error queue, so that old entries do not turn up in a later message.
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  // Read and WriteAll pass null, since the verification result only explains a failed handshake.
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += fmt::format("{}certificate verify failed: {}", text.empty() ? "" : ": ",
                                            X509_verify_cert_error_string(v));
  }
  return text.empty() ? "unknown TLS error" : text;
}

}  // namespace

Result<int> DialDirect(const std::string& network, const std::string& address) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Fail(Errorf("dial {}: unknown network {}", address, network));
  }
  auto [host, port] = TRY(net::SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("dial {} {}: {}", network, address, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(res, freeaddrinfo);
  // Each address the name stands for, in the resolver's order, through the
  // one connect of the network layer.
  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* a = ai->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    // The resolved address goes on in numeric form, so nothing is looked up twice. IPv6 gets
    // brackets to set its colons apart from the port's, as in "[::1]:443".
    if (inet_ntop(ai->ai_family, a, text, sizeof text) == nullptr) continue;
    auto fd = net::Dial("tcp", ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", text, port) : fmt::format("{}:{}", text, port));
    if (fd) return fd->release();
    last = fd.error();
  }
  // Only the last attempt's error is kept. If it carries an errno, it is reworded to show the
  // address the caller asked for instead of the numeric one.
  if (last && last->Errno() != 0) return Fail(ErrnoError(fmt::format("dial {} {}", network, address), last->Errno()));
  if (last) return Fail(*last);
  return Fail(Errorf("dial {} {}: no address", network, address));
}

TLSConn::~TLSConn() {
  // SSL_set_fd leaves the descriptor open when the SSL object is freed, so it is closed
  // separately, and after its user is gone.
  SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

Result<std::size_t> TLSConn::Read(std::span<std::byte> buf) {
  size_t n = 0;
  if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
  // Only the peer's close_notify counts as the end of the stream; a connection that just breaks
  // off is an error, so truncated data is not taken for complete.
  if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return 0;
  return Fail(Errorf("tls: read: {}", opensslError(nullptr)));
}

Status TLSConn::WriteAll(std::span<const std::byte> data) {
  while (!data.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
      return Fail(Errorf("tls: write: {}", opensslError(nullptr)));
    }
    data = data.subspan(n);
  }
  return {};
}

// Replaces OpenSSL's own chain verification: 1 accepts the server, 0 or less ends the handshake.
// `arg` is the PinCheck that Install registered.
int PinCheck::verify(X509_STORE_CTX* x, void* arg) {
  auto* c = static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  STACK_OF(X509)* verified = nullptr;
  if (!c->pinOnly_) {
    expectName(X509_STORE_CTX_get0_param(x), c->serverName_);
    int ok = X509_verify_cert(x);
    if (ok <= 0) return ok;  // an ordinary verification failure, reported by the TLS layer
    verified = X509_STORE_CTX_get0_chain(x);
    // The built chain runs from the server's certificate to the root, so a pin may also name an
    // intermediate or root key.
    for (int i = 0; i < sk_X509_num(verified); ++i) {
      if (c->header_->Matches(Fingerprint(sk_X509_value(verified, i)))) return 1;
    }
  } else if (c->header_->Matches(Fingerprint(leaf))) {
    // Only the server's own certificate: without verification the handshake
    // proves possession of no other key.
    return 1;
  }

  // Set for a pin mismatch only. An ordinary verification failure has returned above, which lets
  // Dial tell the two apart.
  c->failed_ = true;
  if (c->reporter_) {
    ConnectionState st;
    st.ServerName = c->serverName_;
    // What the server sent, its own certificate first.
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x);
    for (int i = 0; i < sk_X509_num(sent); ++i) st.ServedChainPEM.push_back(CertificatePEM(sk_X509_value(sent, i)));
    if (st.ServedChainPEM.empty()) st.ServedChainPEM.push_back(CertificatePEM(leaf));
    // In pin-only mode `verified` is null; sk_X509_num then gives -1 and the validated chain stays
    // empty.
    for (int i = 0; i < sk_X509_num(verified); ++i) {
      st.VerifiedChainPEM.push_back(CertificatePEM(sk_X509_value(verified, i)));
    }
    // The reporter runs inside the handshake, so a slow one holds the connection up.
    if (auto report = NewPinFailure(c->host_, c->port_, c->header_, st, std::time(nullptr))) {
      c->reporter_(report->first, report->second);
    }
  }
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Status PinCheck::Install(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(Errorf("tls: system trust roots: {}", opensslError(nullptr)));
  }
  if (pinned()) {
    // Verification (when not pin-only) and the pin comparison run in one
    // place, so that nothing is sent to a server whose keys do not match.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Registers this very object: a check copied or moved after Install would not receive the
    // result.
    SSL_CTX_set_cert_verify_callback(ctx, &PinCheck::verify, this);
  }
  return {};
}

Status PinCheck::Outcome() const {
  if (failed_) return Fail(ErrPinNotValid);
  return {};
}

PinCheck Dialer::Check(const std::string& host, int port) const {
  PinCheck c;
  c.host_ = host;
  c.port_ = port;
  c.serverName_ = host;
  // Lookup hands out a copy, so later changes to the storage do not affect a check already made.
  if (cfg_.Storage != nullptr) c.header_ = cfg_.Storage->Lookup(host);
  c.pinOnly_ = cfg_.PinOnly;
  c.reporter_ = cfg_.Reporter;
  return c;
}

Result<std::unique_ptr<TLSConn>> Dialer::Dial(const std::string& network, const std::string& address) const {
  auto [host, port] = TRY(net::SplitHostPort(address));
  PinCheck check = Check(host, port);
  // A pinned host gets fresh settings: the caller's TLS settings are for
  // the other hosts.
  hpkp::TLSConfig tls = check.Pinned() ? hpkp::TLSConfig{} : cfg_.TLSConfig.value_or(hpkp::TLSConfig{});
  // Reached with a name only for unpinned hosts, as a pinned one has just been given empty
  // settings. The policy lookup has already used the dialled host.
  if (!tls.ServerName.empty()) check.serverName_ = tls.ServerName;

  // From here until the TLSConn takes over, each failure path has to close the descriptor itself.
  int fd = TRY(cfg_.Dial ? cfg_.Dial(network, address) : DialDirect(network, address));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    close(fd);
    return Fail(Errorf("tls: {}", opensslError(nullptr)));
  }
  if (auto st = check.Install(ctx); !st) {
    SSL_CTX_free(ctx);
    close(fd);
    return Fail(st.error());
  }
  // Pinned hosts are left out because verify sets the expected name itself. With
  // InsecureSkipVerify the context keeps the client default of not verifying.
  if (!check.Pinned() && !tls.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    expectName(SSL_CTX_get0_param(ctx), check.serverName_);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection keeps its own reference
  if (ssl == nullptr) {
    close(fd);
    return Fail(Errorf("tls: {}", opensslError(nullptr)));
  }
  auto conn = std::make_unique<TLSConn>(ssl, fd);
  SSL_set_fd(ssl, fd);
  // The server name extension carries DNS names only, so it is left out for an IP address.
  if (!isIPLiteral(check.serverName_)) SSL_set_tlsext_host_name(ssl, check.serverName_.c_str());
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    // A pin mismatch returns ErrPinNotValid here; any other failure falls through to the general
    // handshake error.
    TRY(check.Outcome());
    return Fail(Errorf("tls: handshake with {}: {}", address, opensslError(ssl)));
  }
  return conn;
}

// The dialer works on its own copy of the settings, though Storage is still the same object behind
// the pointer.
std::shared_ptr<const Dialer> DialerConfig::NewDialer() const { return std::make_shared<const Dialer>(*this); }

}  // namespace cloistra::hpkp
