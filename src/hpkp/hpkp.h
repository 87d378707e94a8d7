// Public-key pinning of TLS servers: pin fingerprints, per-host pin policies
// and the store they live in, and the failure report of a mismatch.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cloistra::hpkp {

// The pin of a certificate: standard base64 (44 characters, padded) of the
// SHA-256 digest of its DER-encoded SubjectPublicKeyInfo. Empty when the
// certificate carries no key that can be encoded.
std::string Fingerprint(X509* cert);

// The pin policy of one host.
struct Header {
  int64_t Created = 0;  // seconds since the Unix epoch
  int64_t MaxAge = 0;   // seconds
  bool IncludeSubDomains = false;
  bool Permanent = false;  // never expires and cannot be removed
  std::vector<std::string> Sha256Pins;
  std::string ReportURI;

  // True when `fingerprint` equals one of the pins exactly.
  bool Matches(std::string_view fingerprint) const;
};

class StorageReader {
 public:
  virtual ~StorageReader() = default;
  // A copy of the policy that covers `host`, if any.
  virtual std::optional<Header> Lookup(const std::string& host) const = 0;
};

// Policies kept in memory; safe for concurrent use, hands out copies only.
class MemStorage final : public StorageReader {
 public:
  // The host's own entry whatever its IncludeSubDomains, else the nearest
  // parent domain's entry that includes sub-domains. Names are compared byte
  // for byte.
  std::optional<Header> Lookup(const std::string& host) const override;

  // Stores a policy with a non-zero MaxAge or Permanent set (replacing the
  // host's earlier one); any other header removes the host's entry unless
  // that entry is permanent.
  void Add(const std::string& host, const Header& header);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Header, std::less<>> hosts_;
};

// Fills `storage` from a pin table: a JSON object mapping host names to
// lists of fingerprints; every host becomes a permanent policy.
Status LoadPinTable(MemStorage& storage, std::string_view json);

// The launcher's pins, read from the embedded "installer/hpkp.json" on first
// use (call it during start-up); a missing or malformed table stops the
// program. Never changed afterwards.
const MemStorage& StaticHPKPPins();

// What a TLS connection showed: the name sent in the handshake, the
// certificates the server sent, and the chain verification built (empty
// when none was built).
struct ConnectionState {
  std::string ServerName;
  std::vector<std::string> ServedChainPEM;
  std::vector<std::string> VerifiedChainPEM;
};

// The report of a pin mismatch.
struct PinFailure {
  std::string DateTime;  // RFC 3339, local offset
  std::string Hostname;
  int Port = 0;
  std::string EffectiveExpirationDate;  // RFC 3339, UTC
  bool IncludeSubdomains = false;
  std::string NotedHostname;
  std::vector<std::string> ServedCertificateChain;
  std::vector<std::string> ValidatedCertificateChain;
  std::vector<std::string> KnownPins;

  // The report as a JSON object with its keys in their fixed order.
  std::string JSON() const;
};

// The report for a failed connection to host:port under `header`, and the
// address to send it to; none when there is no header. `now` is in seconds
// since the epoch.
std::optional<std::pair<PinFailure, std::string>> NewPinFailure(const std::string& host, int port,
                                                                const std::optional<Header>& header,
                                                                const ConnectionState& state, int64_t now);

// Formats seconds since the epoch as RFC 3339: in UTC ("...Z") or with the
// local offset ("...+01:00", "Z" when the offset is zero).
std::string RFC3339(int64_t unixSeconds, bool utc);

// PEM text (one CERTIFICATE block) of a certificate.
std::string CertificatePEM(X509* cert);

}  // namespace cloistra::hpkp
