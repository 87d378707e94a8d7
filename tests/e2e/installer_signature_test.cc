#include "installer/signature.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "releasegen/releasegen.h"

namespace cloistra::installer {
namespace {

using ::testing::HasSubstr;

std::string fixture(const std::string& name) {
  auto r = ReadFile(JoinPath(PGP_FIXTURES, name));
  if (!r) ADD_FAILURE() << r.error().What();
  return r.value_or("");
}
std::string deployment(const std::string& name) {
  auto r = ReadFile(JoinPath(TEST_DEPLOYMENT, name));
  if (!r) ADD_FAILURE() << r.error().What();
  return r.value_or("");
}

const std::string kBundleID = deployment("signing_key_id");

// What `f` writes to standard error: the library's own diagnostics must
// stay out of the program's output.
template <class F>
std::string stderrOf(F&& f) {
  std::fflush(stderr);
  char path[] = "/tmp/signature_test_stderr.XXXXXX";
  int tmp = ::mkstemp(path);
  ::unlink(path);
  int saved = ::dup(2);
  ::dup2(tmp, 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out(4096, '\0');
  ssize_t n = ::pread(tmp, out.data(), out.size(), 0);
  ::close(tmp);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The detached signature of bundle.sig with the bit count of its first
// number made wrong, armoured without a checksum line.
std::string wrongBitCount() {
  std::string b = fixture("bundle.sig");
  std::size_t p = (b[0] & 0x40) ? (static_cast<unsigned char>(b[1]) < 192 ? 2 : 3) : 1 + (1 << (b[0] & 3));
  std::size_t hashed = (static_cast<unsigned char>(b[p + 4]) << 8) | static_cast<unsigned char>(b[p + 5]);
  p += 6 + hashed;
  std::size_t unhashed = (static_cast<unsigned char>(b[p]) << 8) | static_cast<unsigned char>(b[p + 1]);
  p += 2 + unhashed + 2;
  // 256 bits more than the number has: a count a few bits off within the
  // same byte is tolerated by the verifier, one that claims more bytes than
  // the packet holds never is, whatever the signature made for this build.
  b[p] = static_cast<char>(b[p] + 1);
  std::string b64;
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < b.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(b[i]) << 16;
    if (i + 1 < b.size()) v |= static_cast<unsigned char>(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= static_cast<unsigned char>(b[i + 2]);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return "-----BEGIN PGP SIGNATURE-----\n\n" + b64 + "\n-----END PGP SIGNATURE-----\n";
}

BundleKeyRing mustLoad(const std::string& ring, const std::string& id) {
  auto r = BundleKeyRing::Load(ring, id, std::time(nullptr));
  if (!r) {
    ADD_FAILURE() << r.error().What();
    std::abort();
  }
  return *std::move(r);
}

TEST(BundleKeyRing, LoadChecksKeyIDAndSubkeyExpiry) {
  std::string expired = fixture("expired.asc");
  std::string expiredID = fixture("expired_key_id");
  // The expired key's only subkey was made on 2020-01-01 for one day.
  const std::time_t made = 1577836800;
  struct Case {
    const char* name;
    std::string ring, id;
    std::time_t now;
    const char* wantErr;  // nullptr: loads
  } cases[] = {
      {"bundle key", deployment(kBundleID + ".asc"), kBundleID, std::time(nullptr), nullptr},
      {"lower-case id", deployment(kBundleID + ".asc"), "", std::time(nullptr), nullptr},
      {"ring with another key", fixture("ring-with-other.asc"), kBundleID, std::time(nullptr), nullptr},
      {"unknown id", deployment(kBundleID + ".asc"), "0123456789ABCDEF", std::time(nullptr),
       "no key with ID 0123456789ABCDEF in the key ring"},
      {"id not 16 hex digits", deployment(kBundleID + ".asc"), "0123-not-an-id", std::time(nullptr),
       "key ID \"0123-not-an-id\" is not 16 hexadecimal digits"},
      {"subkey within its day", expired, expiredID, made + 3600, nullptr},
      {"subkey expired", expired, expiredID, made + 2 * 86400, "vbb PGP subkeys all expired"},
      {"no subkeys", fixture("bare.asc"), fixture("bare_key_id"), std::time(nullptr), "vbb PGP subkeys all expired"},
      {"not a key ring", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----\n", kBundleID,
       std::time(nullptr), "openpgp"},
  };
  cases[1].id = kBundleID;
  for (char& c : cases[1].id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BundleKeyRing> r = Fail(Error("not run"));
    EXPECT_EQ(stderrOf([&] { r = BundleKeyRing::Load(c.ring, c.id, c.now); }), "");
    if (c.wantErr == nullptr) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().What(), HasSubstr(c.wantErr));
    }
  }
}

TEST(BundleKeyRing, VerifyAcceptsOnlyTheBundleKey) {
  const std::string data = fixture("data.bin");
  std::string flipped = data;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string badSig = fixture("bundle.asc");
  // Damage the base64 body (the line after the blank line) but keep it valid base64.
  std::size_t body = badSig.find("\n\n") + 2;
  badSig[body + 20] = badSig[body + 20] == 'A' ? 'B' : 'A';

  BundleKeyRing ring = mustLoad(fixture("ring-with-other.asc"), kBundleID);
  BundleKeyRing alone = mustLoad(deployment(kBundleID + ".asc"), kBundleID);
  struct Case {
    const char* name;
    const BundleKeyRing* ring;
    std::string data, sig;
    const char* wantErr;
  } cases[] = {
      {"good", &ring, data, fixture("bundle.asc"), nullptr},
      {"good, ring alone", &alone, data, fixture("bundle.asc"), nullptr},
      {"other key in the ring", &ring, data, fixture("other.asc"), "unknown entity signed bundle"},
      {"other key not in the ring", &alone, data, fixture("other.asc"), "openpgp"},
      {"data changed", &ring, flipped, fixture("bundle.asc"), "openpgp"},
      {"data truncated", &ring, data.substr(0, data.size() - 1), fixture("bundle.asc"), "openpgp"},
      {"signature damaged", &ring, data, badSig, "openpgp"},
      {"unarmoured signature", &ring, data, fixture("bundle.sig"), "not armoured"},
      {"garbage", &ring, data, "-----BEGIN PGP SIGNATURE-----\n\nnot base64\n", "openpgp"},
      {"number with a wrong bit count", &ring, data, wrongBitCount(), "openpgp"},
      {"empty", &ring, data, "", "not armoured"},
  };
  // Twice over: a ring is parsed once and serves every later check, so no
  // check may leave it changed for the next (a good one after bad ones).
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} (pass {})", c.name, pass + 1));
      Status s;
      EXPECT_EQ(stderrOf([&] { s = c.ring->Verify(AsBytes(c.data), c.sig); }), "");
      if (c.wantErr == nullptr) {
        EXPECT_TRUE(s) << s.error().What();
      } else {
        ASSERT_FALSE(s);
        EXPECT_THAT(s.error().What(), HasSubstr(c.wantErr));
      }
    }
  }
}

// A ring that carries the revocation of the signing subkey, dated after the
// signature. Whoever holds a compromised key dates a signature as he likes,
// so a revocation for that reason, or for none given, refuses every
// signature of the key; a key superseded or retired keeps the signatures it
// made before.
TEST(BundleKeyRing, RevokedSigningSubkey) {
  const std::string data = fixture("data.bin");
  struct Case {
    const char* reason;
    bool accepted;
  } cases[] = {
      {"none", false},
      {"compromised", false},
      {"superseded", true},
      {"retired", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    BundleKeyRing ring = mustLoad(fixture(fmt::format("revoked-{}.asc", c.reason)), kBundleID);
    Status s;
    EXPECT_EQ(stderrOf([&] { s = ring.Verify(AsBytes(data), fixture("bundle.asc")); }), "");
    if (c.accepted) {
      EXPECT_TRUE(s) << s.error().What();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().What(), HasSubstr("openpgp"));
    }
  }
}

TEST(BundleKeyRing, EmbeddedAnchorsVerifyTheFixtureSigner) {
  LoadTrustAnchors();
  const std::string data = fixture("data.bin");
  EXPECT_TRUE(ValidatePGPSignature(AsBytes(data), fixture("bundle.asc")));
  EXPECT_FALSE(ValidatePGPSignature(AsBytes(data), fixture("other.asc")));
  // The in-process signer of the fixture generator makes signatures the
  // verifier takes too.
  auto sig = releasegen::SignDetached(deployment("bundle-secret.asc"), kBundleID, data);
  ASSERT_TRUE(sig) << sig.error().What();
  EXPECT_TRUE(ValidatePGPSignature(AsBytes(data), *sig));
}

TEST(ParseMARCert, ParsesDERAndReportsGarbage) {
  EXPECT_TRUE(ParseMARCert(AsBytes(deployment("release_primary.der"))));
  std::string der = deployment("release_primary.der");
  for (std::string bad : {std::string(), std::string("garbage"), der.substr(0, der.size() / 2)}) {
    auto r = ParseMARCert(AsBytes(bad));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), ::testing::StartsWith("failed to parse VBB MAR signing cert:"));
    EXPECT_GT(r.error().What().size(), std::string_view("failed to parse VBB MAR signing cert:").size());
  }
}

// --- MAR ---

std::vector<Certificate> certs(std::initializer_list<const char*> names) {
  std::vector<Certificate> out;
  for (const char* n : names) out.push_back(*ParseMARCert(AsBytes(deployment(std::string(n) + ".der"))));
  return out;
}

std::string mar(std::initializer_list<const char*> signers, std::string content = "hello, update") {
  std::vector<std::string> keys;
  for (const char* n : signers) keys.push_back(deployment(std::string(n) + ".key.pem"));
  auto r = releasegen::WriteMAR({{"updatev3.manifest", "type \"complete\"\n", 0644}, {"Browser/start", content, 0755}},
                                keys, "release", "7.0.1");
  if (!r) ADD_FAILURE() << r.error().What();
  return r.value_or("");
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

TEST(VerifyMAR, BrokenFields) {
  // Content longer than the largest signature, so a size of 2049 is not
  // already a truncation.
  const std::string good = mar({"release_primary"}, std::string(4000, 'c'));
  const std::size_t n = good.size();
  // The first `len` bytes with the size fields made to fit.
  auto cut = [&](std::size_t len, std::uint32_t numSignatures) {
    std::string m = good.substr(0, len);
    put32(m, 4, 0);
    put32(m, 12, static_cast<std::uint32_t>(len));
    put32(m, 16, numSignatures);
    return m;
  };
  auto with = [&](auto edit) {
    std::string m = good;
    edit(m);
    return m;
  };
  std::string nineSigs = with([](std::string& m) { put32(m, 16, 9); });
  struct Case {
    const char* name;
    std::string file;
    std::string wantErr;
  } cases[] = {
      {"empty", "", "missing/truncated MAR SIGNATURES"},
      {"seven bytes", good.substr(0, 7), "missing/truncated MAR SIGNATURES"},
      {"19 bytes with index 0", with([](std::string& m) { put32(m, 4, 0); }).substr(0, 19),
       "missing/truncated MAR SIGNATURES"},
      {"bad magic", with([](std::string& m) { m[3] = '2'; }), "corrupted MAR header"},
      {"index beyond the end", with([&](std::string& m) { put32(m, 4, static_cast<std::uint32_t>(n + 1)); }),
       fmt::format("offsetToIndex ({}) larger than MAR ({})", n + 1, n)},
      {"fileSize one more", with([&](std::string& m) { put32(m, 12, static_cast<std::uint32_t>(n + 1)); }),
       fmt::format("fileSize ({}) != MAR size ({})", n + 1, n)},
      {"fileSize high half", with([](std::string& m) { put32(m, 8, 1); }),
       fmt::format("fileSize ({}) != MAR size ({})", (1ull << 32) + n, n)},
      {"no signatures", with([](std::string& m) { put32(m, 16, 0); }), "numSignatures (0) violates constraints"},
      {"nine signatures", nineSigs, "numSignatures (9) violates constraints"},
      {"algorithm 1", with([](std::string& m) { put32(m, 20, 1); }), "invalid signature ID: 1"},
      {"signature too big", with([](std::string& m) { put32(m, 24, 2049); }), "signatureSize (2049) violates constraints"},
      {"signature past the end", cut(28 + 100, 1), "missing/truncated SIGNATURE_ENTRY"},
      {"entry head cut", cut(24, 1), "missing/truncated SIGNATURE_ENTRY"},
      {"two entries, one present", cut(28 + 512, 2), "missing/truncated SIGNATURE_ENTRY"},
      {"content changed", with([&](std::string& m) { m[n - 30] ^= 0x20; }), "signature verification error"},
      {"signature changed", with([](std::string& m) { m[28 + 100] ^= 0x01; }), "signature verification error"},
      {"unsigned", mar({}), "numSignatures (0) violates constraints"},
      {"unknown signer", mar({"unknown"}), "signature verification error"},
  };
  auto all = certs({"release_primary_6.5", "release_primary", "release_secondary"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file size and the signature entry sizes stay as written unless a
    // case changes them, so each case hits the check it names.
    Status s = VerifyMAR(AsBytes(c.file), all);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().What(), c.wantErr);
  }
}

TEST(VerifyMAR, AcceptsAnyTrustedSigner) {
  auto all = certs({"release_primary_6.5", "release_primary", "release_secondary"});
  for (auto signers : {std::vector<const char*>{"release_primary"}, {"release_secondary"}, {"release_primary_6.5"},
                       {"release_primary", "unknown"}, {"unknown", "release_secondary"},
                       {"release_primary", "release_secondary"}}) {
    std::string m;
    if (signers.size() == 1) m = mar({signers[0]});
    else m = mar({signers[0], signers[1]});
    Status s = VerifyMAR(AsBytes(m), all);
    EXPECT_TRUE(s) << signers[0] << (signers.size() > 1 ? signers[1] : "") << ": " << (s ? "" : s.error().What());
  }
  // Only certificates passed in count.
  EXPECT_FALSE(VerifyMAR(AsBytes(mar({"release_primary"})), certs({"release_secondary", "unknown"})));
  EXPECT_FALSE(VerifyMAR(AsBytes(mar({"release_primary"})), {}));
}

TEST(VerifyMAR, DamagedSignatureLeavesTheOthersValid) {
  auto all = certs({"release_primary_6.5", "release_primary", "release_secondary"});
  std::string m = mar({"unknown", "release_primary"});
  // Entry 0 holds the untrusted signature: damaging its bytes must not change
  // the digest the trusted one is checked against.
  m[28 + 7] ^= 0x55;
  EXPECT_TRUE(VerifyMAR(AsBytes(m), all));
}

TEST(VerifyMAR, EveryBitFlipAfterTheSignaturesFails) {
  auto all = certs({"release_primary"});
  const std::string good = mar({"release_primary"}, std::string(64, 'x'));
  ASSERT_TRUE(VerifyMAR(AsBytes(good), all));
  auto sigs = ParseMARSignatures(AsBytes(good));
  ASSERT_TRUE(sigs);
  // Every byte outside the signature bytes is covered, header included.
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i >= sigs->entries[0].offset && i < sigs->entries[0].offset + sigs->entries[0].size) continue;
    std::string m = good;
    m[i] ^= static_cast<char>(1 << (i % 8));
    EXPECT_FALSE(VerifyMAR(AsBytes(m), all)) << "byte " << i;
  }
}

TEST(VerifyMAR, EmbeddedCertificates) {
  EXPECT_TRUE(VerifyVeskBrowserMAR(AsBytes(mar({"unknown", "release_secondary"}))));
  EXPECT_FALSE(VerifyVeskBrowserMAR(AsBytes(mar({"unknown"}))));
}

}  // namespace
}  // namespace cloistra::installer
