// The key-pinning TLS dialer: opens a connection with a caller's dial
// function, runs the TLS handshake and, for hosts with a pin policy, accepts
// the server only when a key of its verified chain matches a pin.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "hpkp/hpkp.h"

namespace cloistra::hpkp {

// Opens a stream connection to `address` ("host:port") over `network`
// ("tcp"); the descriptor belongs to the caller. A dial function that goes
// through a proxy passes the host name on unresolved.
using DialFunc = std::function<Result<int>(const std::string& network, const std::string& address)>;

// The ordinary TCP connect of the operating system (the host is resolved here).
Result<int> DialDirect(const std::string& network, const std::string& address);

using PinFailureReporter = std::function<void(const PinFailure&, const std::string& reportURI)>;

// TLS settings for hosts without pins.
struct TLSConfig {
  std::string ServerName;  // empty: the host of the dialled address
  bool InsecureSkipVerify = false;
};

// The error of a pinned host whose keys match none of its pins.
extern const Error& ErrPinNotValid;

// One client TLS connection over a descriptor it owns.
class TLSConn {
 public:
  TLSConn(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Bytes read (0 at the end of the stream) or the error.
  Result<std::size_t> Read(std::span<std::byte> buf);
  Status WriteAll(std::span<const std::byte> data);

 private:
  SSL* ssl_;
  int fd_;
};

// The pin check of one TLS connection, for TLS stacks that run their own
// handshake (the HTTP client does): Install puts it into the connection's
// SSL_CTX before the handshake, and the check runs when the server's
// certificates arrive, failing the handshake on a mismatch.
class PinCheck {
 public:
  // Whether the host has a policy; hosts without one are left to the
  // caller's TLS settings.
  bool Pinned() const { return header_.has_value(); }
  // Whether chain verification is skipped (pin-only mode on a pinned host).
  bool SkipsVerification() const { return pinned() && pinOnly_; }

  // Trusts the system's roots (OpenSSL's default locations, which honour
  // SSL_CERT_FILE) and, for a pinned host, hooks the pin check in. The
  // check must outlive every handshake made with `ctx`.
  Status Install(SSL_CTX* ctx);

  // ErrPinNotValid after a mismatch, else success.
  Status Outcome() const;

 private:
  friend class Dialer;
  bool pinned() const { return header_.has_value(); }
  static int verify(X509_STORE_CTX* x, void* arg);

  std::string host_;
  int port_ = 0;
  std::string serverName_;
  std::optional<Header> header_;
  bool pinOnly_ = false;
  PinFailureReporter reporter_;
  bool failed_ = false;
};

class Dialer;

struct DialerConfig {
  const StorageReader* Storage = nullptr;  // must outlive the dialer; none: no host is pinned
  bool PinOnly = false;
  std::optional<hpkp::TLSConfig> TLSConfig;
  PinFailureReporter Reporter;  // none: failures are not reported
  DialFunc Dial;                // none: DialDirect

  std::shared_ptr<const Dialer> NewDialer() const;
};

// Keeps no state between calls; safe to use from many threads.
class Dialer {
 public:
  explicit Dialer(DialerConfig cfg) : cfg_(std::move(cfg)) {}

  // A TLS connection to `address` over `network`, checked against the host's
  // pins; "pin was not valid" when none matches.
  Result<std::unique_ptr<TLSConn>> Dial(const std::string& network, const std::string& address) const;

  // The pin check for a connection to host:port (the handshake names the host).
  PinCheck Check(const std::string& host, int port) const;

  const DialerConfig& Config() const { return cfg_; }

 private:
  DialerConfig cfg_;
};

}  // namespace cloistra::hpkp
