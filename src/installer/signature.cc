#include "installer/signature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "core/fsutil.h"
#include "core/ondemand.h"
#include "core/text.h"
#include "data/asset.h"
#include "installer/fatal.h"

namespace cloistra::installer {
namespace {

// --- OpenPGP (librnp) ---

// librnp is opened instead of linked: with Botan, sqlite3, json-c and what
// they bring it is a tenth of the launcher's memory, and only checking a
// bundle's signature needs it. <rnp/rnp.h> gives its types and constants.
#define CLOISTRA_RNP_FUNCTIONS(X) \
  X(rnp_buffer_destroy) \
  X(rnp_ffi_create) \
  X(rnp_ffi_destroy) \
  X(rnp_identifier_iterator_create) \
  X(rnp_identifier_iterator_destroy) \
  X(rnp_identifier_iterator_next) \
  X(rnp_import_keys) \
  X(rnp_input_destroy) \
  X(rnp_input_from_memory) \
  X(rnp_key_allows_usage) \
  X(rnp_key_get_creation) \
  X(rnp_key_get_expiration) \
  X(rnp_key_get_grip) \
  X(rnp_key_get_primary_grip) \
  X(rnp_key_get_subkey_at) \
  X(rnp_key_get_subkey_count) \
  X(rnp_key_handle_destroy) \
  X(rnp_key_is_primary) \
  X(rnp_key_is_retired) \
  X(rnp_key_is_revoked) \
  X(rnp_key_is_superseded) \
  X(rnp_locate_key) \
  X(rnp_op_verify_destroy) \
  X(rnp_op_verify_detached_create) \
  X(rnp_op_verify_execute) \
  X(rnp_op_verify_get_signature_at) \
  X(rnp_op_verify_get_signature_count) \
  X(rnp_op_verify_signature_get_key) \
  X(rnp_op_verify_signature_get_status) \
  X(rnp_result_to_string)

struct RnpApi {
#define CLOISTRA_RNP_FIELD(name) decltype(&::name) name;
  CLOISTRA_RNP_FUNCTIONS(CLOISTRA_RNP_FIELD)
#undef CLOISTRA_RNP_FIELD
};

// Valid while a lease on rnpLibrary() is held.
RnpApi rnpFns;
const RnpApi* const api = &rnpFns;

OnDemandLibrary& rnpLibrary() {
  static OnDemandLibrary& lib = *new OnDemandLibrary("librnp.so.0", [](OnDemandLibrary::Symbols& s) {
#define CLOISTRA_RNP_BIND(name) s.Bind(rnpFns.name, #name);
    CLOISTRA_RNP_FUNCTIONS(CLOISTRA_RNP_BIND)
#undef CLOISTRA_RNP_BIND
    return Status();
  });
  return lib;
}

struct FfiDeleter {
  void operator()(rnp_ffi_st* p) const { api->rnp_ffi_destroy(p); }
};
struct InputDeleter {
  void operator()(rnp_input_st* p) const { api->rnp_input_destroy(p); }
};
struct KeyDeleter {
  void operator()(rnp_key_handle_st* p) const { api->rnp_key_handle_destroy(p); }
};
struct VerifyDeleter {
  void operator()(rnp_op_verify_st* p) const { api->rnp_op_verify_destroy(p); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, VerifyDeleter>;

Error rnpError(std::string_view what, rnp_result_t r) { return Errorf("openpgp: {}: {}", what, api->rnp_result_to_string(r)); }

// Takes ownership of a string librnp allocated.
std::string rnpString(char* s) {
  std::string out = s != nullptr ? s : "";
  api->rnp_buffer_destroy(s);
  return out;
}

Result<Input> memoryInput(std::span<const std::byte> data) {
  rnp_input_t in = nullptr;
  // No copy: the caller's buffer outlives the input, and bundles are large.
  rnp_result_t r = api->rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  if (r != RNP_SUCCESS) return Fail(rnpError("input", r));
  return Input(in);
}

// librnp narrates its parsing on standard error, with no way to turn that
// off; what matters comes back as its result. While one of its calls runs,
// descriptor 2 points at a memory file; afterwards whatever else was
// written there meanwhile (by other threads) goes on to the real standard
// error, the library's own "[function() ./src/...:line] ..." lines do not.
class LibraryLinesDropped {
 public:
  LibraryLinesDropped() : lock_(mu_) {
    std::fflush(stderr);
    capture_ = ::memfd_create("openpgp-log", MFD_CLOEXEC);
    saved_ = capture_ >= 0 ? ::fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
    if (saved_ < 0 || ::dup2(capture_, 2) < 0) restore();
  }
  ~LibraryLinesDropped() { restore(); }
  LibraryLinesDropped(const LibraryLinesDropped&) = delete;
  LibraryLinesDropped& operator=(const LibraryLinesDropped&) = delete;

 private:
  void restore() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    if (capture_ < 0) return;
    std::string text;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(capture_, buf, sizeof buf, off);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    ::close(capture_);
    capture_ = -1;
    std::string kept;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string_view line(text.data() + start, end - start);
      if (!isLibraryLine(line)) kept.append(line);
      start = end;
    }
    for (std::size_t done = 0; done < kept.size();) {
      ssize_t n = ::write(2, kept.data() + done, kept.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  static bool isLibraryLine(std::string_view line) {
    std::size_t call = line.find("() ");
    return line.starts_with("[") && call != std::string_view::npos && line.substr(call + 3).starts_with("./src/");
  }

  static inline std::mutex mu_;
  std::lock_guard<std::mutex> lock_;
  int capture_ = -1;
  int saved_ = -1;
};

Result<Ffi> loadRing(std::string_view armoured) {
  rnp_ffi_t raw = nullptr;
  rnp_result_t r = api->rnp_ffi_create(&raw, "GPG", "GPG");
  if (r != RNP_SUCCESS) return Fail(rnpError("init", r));
  Ffi ffi(raw);
  Input in = TRY(memoryInput(AsBytes(armoured)));
  r = api->rnp_import_keys(ffi.get(), in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
  if (r != RNP_SUCCESS) return Fail(rnpError("reading key ring", r));
  return ffi;
}

Result<Key> locate(rnp_ffi_t ffi, const char* type, const std::string& id) {
  rnp_key_handle_t k = nullptr;
  rnp_result_t r = api->rnp_locate_key(ffi, type, id.c_str(), &k);
  if (r != RNP_SUCCESS) return Fail(rnpError("key lookup", r));
  return Key(k);
}

// The grip of the primary key of the entity `k` belongs to.
Result<std::string> entityGrip(rnp_key_handle_t k) {
  bool primary = false;
  rnp_result_t r = api->rnp_key_is_primary(k, &primary);
  if (r != RNP_SUCCESS) return Fail(rnpError("key", r));
  char* grip = nullptr;
  r = primary ? api->rnp_key_get_grip(k, &grip) : api->rnp_key_get_primary_grip(k, &grip);
  if (r != RNP_SUCCESS) return Fail(rnpError("key grip", r));
  return rnpString(grip);
}

std::size_t countKeyID(rnp_ffi_t ffi, std::string_view keyID) {
  rnp_identifier_iterator_t it = nullptr;
  if (api->rnp_identifier_iterator_create(ffi, &it, "keyid") != RNP_SUCCESS) return 0;
  std::size_t n = 0;
  const char* ident = nullptr;
  while (api->rnp_identifier_iterator_next(it, &ident) == RNP_SUCCESS && ident != nullptr) {
    if (EqualFoldASCII(ident, keyID)) ++n;
  }
  api->rnp_identifier_iterator_destroy(it);
  return n;
}

// A subkey's lifetime counts from the subkey's own creation, as OpenPGP
// defines it; librnp reads it from the latest binding signature.
bool subkeyUnexpired(rnp_key_handle_t sub, std::time_t now) {
  uint32_t created = 0, lifetime = 0;
  if (api->rnp_key_get_creation(sub, &created) != RNP_SUCCESS) return false;
  if (api->rnp_key_get_expiration(sub, &lifetime) != RNP_SUCCESS) return false;
  return lifetime == 0 || static_cast<std::int64_t>(now) <= static_cast<std::int64_t>(created) + lifetime;
}

// A key revoked as compromised, or for no reason given, signed nothing we
// can trust, whatever date its signatures carry: whoever holds the key sets
// that date. librnp checks a revocation only against that date, except for
// compromise. A key superseded or retired keeps the signatures it made
// before, which librnp does check.
Result<bool> hardRevoked(rnp_key_handle_t k) {
  bool revoked = false, superseded = false, retired = false;
  rnp_result_t r = api->rnp_key_is_revoked(k, &revoked);
  if (r == RNP_SUCCESS && revoked) r = api->rnp_key_is_superseded(k, &superseded);
  if (r == RNP_SUCCESS && revoked) r = api->rnp_key_is_retired(k, &retired);
  if (r != RNP_SUCCESS) return Fail(rnpError("key revocation", r));
  return revoked && !superseded && !retired;
}

bool isArmouredSignature(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && s.substr(i).starts_with("-----BEGIN PGP SIGNATURE-----");
}

// --- MAR (OpenSSL) ---

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::uint32_t be32(std::span<const std::byte> b, std::size_t off) {
  return (std::to_integer<std::uint32_t>(b[off]) << 24) | (std::to_integer<std::uint32_t>(b[off + 1]) << 16) |
         (std::to_integer<std::uint32_t>(b[off + 2]) << 8) | std::to_integer<std::uint32_t>(b[off + 3]);
}

std::uint64_t be64(std::span<const std::byte> b, std::size_t off) {
  return (std::uint64_t{be32(b, off)} << 32) | be32(b, off + 4);
}

constexpr std::uint32_t kAlgRSASHA512 = 512;
constexpr std::uint32_t kMaxSignatures = 8;
constexpr std::uint32_t kMaxSignatureSize = 2048;

struct MDDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

bool rsaVerify(EVP_PKEY* key, const unsigned char* digest, std::span<const std::byte> sig) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) == 1 &&
            EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest,
                            64) == 1;
  ERR_clear_error();
  return ok;
}

// The embedded bundle signing key ring and its key ID.
std::pair<std::string, std::string> embeddedPgpKey() {
  std::string id = data::MustDeploymentValue("signing_key_id");
  auto keys = data::Asset("installer/" + id + ".asc");
  if (!keys) detail::StopProgram(keys.error());
  return {*std::move(keys), std::move(id)};
}

const BundleKeyRing& vbbPgpKey() {
  static const BundleKeyRing ring = [] {
    auto [keys, id] = embeddedPgpKey();
    auto r = BundleKeyRing::Load(keys, id, std::time(nullptr));
    if (!r) detail::StopProgram(r.error());
    return *std::move(r);
  }();
  return ring;
}

bool singleThreaded() {
  auto status = ReadFile("/proc/self/status");
  return status && status->find("\nThreads:\t1\n") != std::string::npos;
}

const std::vector<Certificate>& vbbMARCerts() {
  static const std::vector<Certificate> certs = [] {
    std::vector<Certificate> out;
    for (const char* name :
         {"installer/release_primary_6.5.der", "installer/release_primary.der", "installer/release_secondary.der"}) {
      auto der = data::Asset(name);
      if (!der) detail::StopProgram(der.error());
      auto c = ParseMARCert(AsBytes(*der));
      if (!c) detail::StopProgram(c.error());
      out.push_back(*std::move(c));
    }
    return out;
  }();
  return certs;
}

}  // namespace

// The key ring as the library holds it. Importing it again for every check
// cost more than most checks do (its self-signatures are verified anew each
// time). The library's objects are not safe to share between threads, and
// every call into the library holds LibraryLinesDropped's lock, which is
// what lets checks on several threads use one ring.
struct BundleKeyRing::Parsed {
  OnDemandLibrary::Lease lease;  // outlives the ring
  Ffi ffi;
};

Result<BundleKeyRing> BundleKeyRing::Load(std::string_view armoured, std::string_view keyID, std::time_t now) {
  auto lease = rnpLibrary().Acquire();
  if (!lease) return Fail(Wrapf(lease.error(), "openpgp: {}", lease.error()));
  LibraryLinesDropped quiet;
  Ffi ffi = TRY(loadRing(armoured));
  bool hex = keyID.size() == 16 && std::all_of(keyID.begin(), keyID.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!hex) return Fail(Errorf("key ID \"{}\" is not 16 hexadecimal digits", keyID));
  std::size_t matches = countKeyID(ffi.get(), keyID);
  if (matches == 0) return Fail(Errorf("no key with ID {} in the key ring", keyID));
  if (matches > 1) return Fail(Error("more than 1 key in hard coded key ring"));
  Key key = TRY(locate(ffi.get(), "keyid", std::string(keyID)));
  std::string grip = TRY(entityGrip(key.get()));
  Key primary = TRY(locate(ffi.get(), "grip", grip));

  std::size_t n = 0;
  if (api->rnp_key_get_subkey_count(primary.get(), &n) != RNP_SUCCESS) n = 0;
  bool anyValid = false;
  for (std::size_t i = 0; i < n && !anyValid; ++i) {
    rnp_key_handle_t sub = nullptr;
    if (api->rnp_key_get_subkey_at(primary.get(), i, &sub) != RNP_SUCCESS) continue;
    Key owned(sub);
    anyValid = subkeyUnexpired(sub, now);
  }
  if (!anyValid) return Fail(Error("vbb PGP subkeys all expired"));
  return BundleKeyRing(std::make_shared<Parsed>(*std::move(lease), std::move(ffi)), std::move(grip));
}

Status BundleKeyRing::Verify(std::span<const std::byte> bundle, std::string_view signature) const {
  LibraryLinesDropped quiet;
  if (!isArmouredSignature(signature)) return Fail(Error("openpgp: signature is not armoured"));
  Input data = TRY(memoryInput(bundle));
  Input sig = TRY(memoryInput(AsBytes(signature)));
  rnp_op_verify_t raw = nullptr;
  rnp_result_t r = api->rnp_op_verify_detached_create(&raw, ring_->ffi.get(), data.get(), sig.get());
  if (r != RNP_SUCCESS) return Fail(rnpError("signature", r));
  VerifyOp op(raw);
  r = api->rnp_op_verify_execute(op.get());
  if (r != RNP_SUCCESS) return Fail(rnpError("signature", r));

  std::size_t count = 0;
  if (api->rnp_op_verify_get_signature_count(op.get(), &count) != RNP_SUCCESS || count == 0) {
    return Fail(Error("openpgp: no signature"));
  }
  // Every signature in the block must hold; one made by a key of the ring
  // other than the bundle key is refused even when it verifies.
  for (std::size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if (api->rnp_op_verify_get_signature_at(op.get(), i, &s) != RNP_SUCCESS) return Fail(Error("openpgp: no signature"));
    r = api->rnp_op_verify_signature_get_status(s);
    if (r != RNP_SUCCESS) return Fail(rnpError("signature", r));
    rnp_key_handle_t k = nullptr;
    if (api->rnp_op_verify_signature_get_key(s, &k) != RNP_SUCCESS || k == nullptr) {
      return Fail(rnpError("signature", RNP_ERROR_KEY_NOT_FOUND));
    }
    Key signer(k);
    bool canSign = false;
    if (api->rnp_key_allows_usage(k, "sign", &canSign) != RNP_SUCCESS || !canSign) {
      return Fail(Error("openpgp: signing key may not sign"));
    }
    std::string grip = TRY(entityGrip(k));
    if (grip != grip_) return Fail(Error("unknown entity signed bundle"));
    Key primary = TRY(locate(ring_->ffi.get(), "grip", grip));
    if (TRY(hardRevoked(k)) || TRY(hardRevoked(primary.get()))) {
      return Fail(Error("openpgp: signing key is revoked"));
    }
  }
  return {};
}

Result<Certificate> ParseMARCert(std::span<const std::byte> der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (c == nullptr) return Fail(Error("failed to parse VBB MAR signing cert:" + opensslError()));
  return Certificate(c, X509_free);
}

Result<MARSignatures> ParseMARSignatures(std::span<const std::byte> mar) {
  const std::size_t len = mar.size();
  if (len < 8) return Fail(Error("missing/truncated MAR SIGNATURES"));
  if (std::memcmp(mar.data(), "MAR1", 4) != 0) return Fail(Error("corrupted MAR header"));
  std::uint32_t offsetToIndex = be32(mar, 4);
  if (offsetToIndex > len) return Fail(Errorf("offsetToIndex ({}) larger than MAR ({})", offsetToIndex, len));
  if (len < 20) return Fail(Error("missing/truncated MAR SIGNATURES"));
  std::uint64_t fileSize = be64(mar, 8);
  if (fileSize != len) return Fail(Errorf("fileSize ({}) != MAR size ({})", fileSize, len));
  std::uint32_t num = be32(mar, 16);
  if (num == 0 || num > kMaxSignatures) return Fail(Errorf("numSignatures ({}) violates constraints", num));

  MARSignatures out;
  std::size_t pos = 20;
  for (std::uint32_t i = 0; i < num; ++i) {
    if (len - pos < 8) return Fail(Error("missing/truncated SIGNATURE_ENTRY"));
    std::uint32_t alg = be32(mar, pos);
    std::uint32_t size = be32(mar, pos + 4);
    if (len - pos - 8 < size) return Fail(Error("missing/truncated SIGNATURE_ENTRY"));
    if (alg != kAlgRSASHA512) return Fail(Errorf("invalid signature ID: {}", alg));
    if (size > kMaxSignatureSize) return Fail(Errorf("signatureSize ({}) violates constraints", size));
    out.entries.push_back({alg, pos + 8, size});
    pos += 8 + size;
  }
  out.end = pos;
  return out;
}

Result<std::optional<MARProductInfo>> ReadMARProductInfo(std::span<const std::byte> mar) {
  constexpr std::uint32_t kProductInfoID = 1;
  // Names are short; a block that claims more is not one we can trust.
  constexpr std::uint32_t kMaxProductInfo = 8 + 2 * 64;
  constexpr std::uint32_t kMaxSections = 64;
  MARSignatures sigs = TRY(ParseMARSignatures(mar));
  // The sections lie between the signature block and the index.
  const std::size_t end = std::min<std::size_t>(be32(mar, 4), mar.size());
  std::size_t pos = sigs.end;
  if (pos > end || end - pos < 4) return Fail(Error("MAR additional sections truncated"));
  std::uint32_t count = be32(mar, pos);
  pos += 4;
  if (count > kMaxSections) return Fail(Error("MAR additional sections truncated"));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - pos < 8) return Fail(Error("MAR additional sections truncated"));
    std::uint32_t size = be32(mar, pos), id = be32(mar, pos + 4);
    if (size < 8 || end - pos < size) return Fail(Error("MAR additional sections truncated"));
    if (id == kProductInfoID) {
      if (size > kMaxProductInfo) return Fail(Error("MAR product information malformed"));
      std::string_view body(reinterpret_cast<const char*>(mar.data()) + pos + 8, size - 8);
      std::size_t a = body.find('\0');
      std::size_t b = a == std::string_view::npos ? a : body.find('\0', a + 1);
      if (b == std::string_view::npos) return Fail(Error("MAR product information malformed"));
      return MARProductInfo{std::string(body.substr(0, a)), std::string(body.substr(a + 1, b - a - 1))};
    }
    pos += size;
  }
  return std::optional<MARProductInfo>();
}

Status VerifyMAR(std::span<const std::byte> mar, const std::vector<Certificate>& certs) {
  MARSignatures sigs = TRY(ParseMARSignatures(mar));

  // One pass over the file: everything but the signature bytes themselves,
  // so that each signature is checked against the same digest.
  std::unique_ptr<EVP_MD_CTX, MDDeleter> md(EVP_MD_CTX_new());
  unsigned char digest[64];
  unsigned int digestLen = 0;
  auto feed = [&](std::size_t from, std::size_t to) { return EVP_DigestUpdate(md.get(), mar.data() + from, to - from) == 1; };
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) == 1 && feed(0, 20);
  for (const auto& e : sigs.entries) ok = ok && feed(e.offset - 8, e.offset);
  ok = ok && feed(sigs.end, mar.size()) && EVP_DigestFinal_ex(md.get(), digest, &digestLen) == 1 && digestLen == 64;
  if (!ok) return Fail(Errorf("sha512: {}", opensslError()));

  std::size_t valid = 0;
  for (const auto& e : sigs.entries) {
    for (const Certificate& c : certs) {
      EVP_PKEY* key = X509_get0_pubkey(c.get());
      if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) continue;
      if (rsaVerify(key, digest, mar.subspan(e.offset, e.size))) ++valid;
    }
  }
  if (valid < 1 || valid > sigs.entries.size()) return Fail(Error("signature verification error"));
  return {};
}

Status CheckKeyRingApart(std::string_view armoured, std::string_view keyID, std::time_t now) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("openpgp: key ring check: pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    Error e = ErrnoError("openpgp: key ring check: fork");
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(e);
  }
  if (pid == 0) {
    ::close(fds[0]);
    auto r = BundleKeyRing::Load(armoured, keyID, now);
    std::string answer = r ? std::string() : r.error().What();
    for (std::size_t done = 0; done < answer.size();) {
      ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("openpgp: key ring check: waitpid"));
  }
  // Only a child that ended normally has given its whole answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("openpgp: key ring check ended without an answer ({} {})",
                       WIFSIGNALED(status) ? "signal" : "status",
                       WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)));
  }
  if (!answer.empty()) return Fail(Error(answer));
  return {};
}

void LoadTrustAnchors() {
  // librnp's Botan has unique symbols, so glibc never unloads it once it is
  // loaded, and the launcher runs as long as the browser does. The key ring
  // must still be checked at start-up; a child does that and takes librnp
  // with it when it exits, and an install parses the ring again when it
  // needs it. A child forked from a process with threads could inherit a
  // lock another thread held, so there the check stays in-process.
  if (singleThreaded()) {
    auto [keys, id] = embeddedPgpKey();
    auto s = CheckKeyRingApart(keys, id, std::time(nullptr));
    if (!s) detail::StopProgram(s.error());
  } else {
    vbbPgpKey();
  }
  vbbMARCerts();
}

Status ValidatePGPSignature(std::span<const std::byte> bundle, std::string_view signature) {
  return vbbPgpKey().Verify(bundle, signature);
}

Status VerifyVeskBrowserMAR(std::span<const std::byte> mar) { return VerifyMAR(mar, vbbMARCerts()); }

}  // namespace cloistra::installer
