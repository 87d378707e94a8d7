// Signature checks of downloaded releases: detached OpenPGP signatures over
// bundle archives and RSA signatures inside update archives (MAR files).
// Trust anchors come from the embedded deployment and cannot be replaced at
// run time; the classes below take explicit anchors only for diagnosis and
// tests.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace cloistra::installer {

inline std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// An OpenPGP key ring with one key picked as the bundle signing key. The
// ring is parsed once, by Load, and shared by copies; checks may run on any
// thread, one at a time.
class BundleKeyRing {
 public:
  // Parses the armoured key ring, looks `keyID` (16 hex digits) up and checks
  // that a subkey of its key is unexpired at `now`. Errors: the parser's,
  // "key ID \"ID\" is not 16 hexadecimal digits", "no key with ID ID in the
  // key ring", "more than 1 key in hard coded key ring" when several match,
  // "vbb PGP subkeys all expired".
  static Result<BundleKeyRing> Load(std::string_view armoured, std::string_view keyID, std::time_t now);

  // Checks an armoured detached signature over `bundle`: the signer must be
  // a key of the ring that may sign, the signature must verify, and the
  // signer must belong to the bundle signing key, else "unknown entity
  // signed bundle".
  Status Verify(std::span<const std::byte> bundle, std::string_view signature) const;

 private:
  struct Parsed;
  BundleKeyRing(std::shared_ptr<Parsed> ring, std::string grip) : ring_(std::move(ring)), grip_(std::move(grip)) {}
  std::shared_ptr<Parsed> ring_;
  std::string grip_;  // key grip of the bundle signing key's primary key
};

using Certificate = std::shared_ptr<X509>;

// One DER certificate. Error: "failed to parse VBB MAR signing cert:" followed
// by the parser's text.
Result<Certificate> ParseMARCert(std::span<const std::byte> der);

// Where the signature entries of a MAR file lie; offsets into the file.
struct MARSignatures {
  struct Entry {
    std::uint32_t algorithm;
    std::size_t offset;  // of the signature bytes
    std::size_t size;
  };
  std::vector<Entry> entries;
  std::size_t end;  // first byte after the last entry
};

// Reads and checks the signature block of a MAR file (magic, index offset,
// file size, entry count and entries) without verifying anything.
Result<MARSignatures> ParseMARSignatures(std::span<const std::byte> mar);

// The product-information block of a MAR file, which the signatures cover:
// the channel the archive is for and the version it installs.
struct MARProductInfo {
  std::string channel;
  std::string version;
};

// Reads the product-information block from the additional sections that
// follow the signature block. None when the archive has no such block.
// Errors: those of ParseMARSignatures, "MAR additional sections truncated",
// "MAR product information malformed".
Result<std::optional<MARProductInfo>> ReadMARProductInfo(std::span<const std::byte> mar);

// Verifies the RSA PKCS #1 v1.5 SHA-512 signatures of a MAR file against
// `certs`, hashing the file once: at least one signature/certificate pair
// must verify. Error for a failed check: "signature verification error".
Status VerifyMAR(std::span<const std::byte> mar, const std::vector<Certificate>& certs);

// Runs BundleKeyRing::Load in a forked child, so that the OpenPGP library
// is never loaded into this process, and gives back its error. Error also
// when the child ends without an answer. Call it only while the process
// has one thread.
Status CheckKeyRingApart(std::string_view armoured, std::string_view keyID, std::time_t now);

// Reads the embedded bundle signing key and the three MAR certificates and
// stops the program with the error when one of them is bad. Call it once
// at start-up; the checks below also load them on first use. With a
// single thread the key ring is checked by CheckKeyRingApart, leaving the
// OpenPGP library unloaded until a signature is checked.
void LoadTrustAnchors();

// The checks against the embedded anchors.
Status ValidatePGPSignature(std::span<const std::byte> bundle, std::string_view signature);
Status VerifyVeskBrowserMAR(std::span<const std::byte> mar);

}  // namespace cloistra::installer
