/*
 * Computes certificate pins, stores pin policies by host and builds the report of a mismatch.
 * LoadPinTable turns JSON into permanent policies through MemStorage::Add, and StaticHPKPPins does
 * this once for the embedded table. A connection check takes a policy from Lookup, compares
 * Fingerprint results through Matches and, if none fits, passes the policy to NewPinFailure. The
 * mutex guards the host map in both Lookup and Add.
 */
#include "hpkp/hpkp.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "data/asset.h"

namespace cloistra::hpkp {

std::string Fingerprint(X509* cert) {
  if (cert == nullptr) return {};
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  // A null pointer makes the encoder allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(key, &der);
  if (n <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  // For the 32-byte digest this is 4 * 11 + 1 = 45: 44 characters and the terminator, which the
  // returned length leaves out.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int len = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
}

bool Header::Matches(std::string_view fingerprint) const {
  return std::find(Sha256Pins.begin(), Sha256Pins.end(), fingerprint) != Sha256Pins.end();
}

std::optional<Header> MemStorage::Lookup(const std::string& host) const {
  std::lock_guard l(mu_);
  if (auto it = hosts_.find(host); it != hosts_.end()) return it->second;
  std::string_view name = host;
  // Drops one label per round: "a.b.example.org" tries "b.example.org", "example.org", then "org".
  // A parent without IncludeSubDomains does not stop the walk. An empty label does, so
  // "x..example.org" and "example.org." find no parent.
  for (;;) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    name.remove_prefix(dot + 1);
    if (name.empty() || name.front() == '.') return std::nullopt;
    if (auto it = hosts_.find(name); it != hosts_.end() && it->second.IncludeSubDomains) return it->second;
  }
}

void MemStorage::Add(const std::string& host, const Header& header) {
  std::lock_guard l(mu_);
  // Permanent protects an entry from removal only; another header that qualifies for storing still
  // replaces it.
  if (header.MaxAge != 0 || header.Permanent) {
    hosts_[host] = header;
    return;
  }
  if (auto it = hosts_.find(host); it != hosts_.end() && !it->second.Permanent) hosts_.erase(it);
}

Status LoadPinTable(MemStorage& storage, std::string_view json) {
  // With exceptions turned off, bad or empty text gives a discarded value, which the next line
  // rejects.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error("pin table: not a JSON object"));
  for (const auto& [host, pins] : doc.items()) {
    if (!pins.is_array()) return Fail(Errorf("pin table: pins of {} are not a list", host));
    Header h;
    // Needed for storing at all: MaxAge stays 0, and Add would otherwise treat the header as a
    // removal.
    h.Permanent = true;
    for (const auto& p : pins) {
      if (!p.is_string()) return Fail(Errorf("pin table: a pin of {} is not a text", host));
      h.Sha256Pins.push_back(p.get<std::string>());
    }
    // Hosts are stored one by one, so an error further on leaves the earlier ones in `storage`.
    storage.Add(host, h);
  }
  return {};
}

const MemStorage& StaticHPKPPins() {
  // Built once even when threads race for the first call, and never freed, so the reference stays
  // valid during program exit.
  static const MemStorage* pins = [] {
    auto* s = new MemStorage;
    if (auto st = LoadPinTable(*s, data::MustAsset("installer/hpkp.json")); !st) {
      std::fprintf(stderr, "installer/hpkp.json: %s\n", st.error().What().c_str());
      std::abort();
    }
    return s;
  }();
  return *pins;
}

std::string RFC3339(int64_t unixSeconds, bool utc) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so the divisions work on a positive number: 19800 gives "+05:30" and
  // -18000 gives "-05:00".
  off = std::labs(off);
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string CertificatePEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
    char* p = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before BIO_free. On
    // failure the result is empty.
    long n = BIO_get_mem_data(bio, &p);
    out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

std::string PinFailure::JSON() const {
  // The ordered variant keeps the keys as inserted; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["date-time"] = DateTime;
  j["hostname"] = Hostname;
  j["port"] = Port;
  j["effective-expiration-date"] = EffectiveExpirationDate;
  j["include-subdomains"] = IncludeSubdomains;
  j["noted-hostname"] = NotedHostname;
  j["served-certificate-chain"] = ServedCertificateChain;
  j["validated-certificate-chain"] = ValidatedCertificateChain;
  j["known-pins"] = KnownPins;
  return j.dump();
}

std::optional<std::pair<PinFailure, std::string>> NewPinFailure(const std::string& host, int port,
                                                                const std::optional<Header>& header,
                                                                const ConnectionState& state, int64_t now) {
  if (!header) return std::nullopt;
  PinFailure f;
  f.DateTime = RFC3339(now, false);
  f.Hostname = host;
  f.Port = port;
  // Created 1000 and MaxAge 500 give second 1500, "1970-01-01T00:25:00Z". Policies from a pin
  // table have both at 0 and show the epoch itself.
  f.EffectiveExpirationDate = RFC3339(header->Created + header->MaxAge, true);
  f.IncludeSubdomains = header->IncludeSubDomains;
  f.NotedHostname = state.ServerName;
  f.ServedCertificateChain = state.ServedChainPEM;
  f.ValidatedCertificateChain = state.VerifiedChainPEM;
  f.KnownPins = header->Sha256Pins;
  return std::pair{std::move(f), header->ReportURI};
}

}  // namespace cloistra::hpkp
