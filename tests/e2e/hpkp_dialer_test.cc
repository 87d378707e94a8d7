/*
 * Dials a local TLS mirror and checks which connections the pin policies let through, which they
 * refuse and what is reported on a refusal. A test starts the mirror with one of two certificates,
 * puts a policy into a MemStorage, builds a dialer from a config that points to it, and dials. The
 * tests share a document root and the SSL_CERT_FILE variable of the process, which decides whether
 * the test CA is trusted. A test that unsets the variable must set it again before it ends,
 * because later tests in the same process rely on it.
 */
#include "hpkp/dialer.h"

#include <openssl/pem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "mirror.h"

namespace cloistra::hpkp {
namespace {

using fixtures::Mirror;
using fixtures::MirrorOptions;
using fixtures::TestPKI;

// PEM_read_X509 hands over ownership, so the certificate is freed here once its fingerprint has
// been taken as a string.
std::string pinOf(const std::string& pemPath) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  std::string fp = Fingerprint(cert);
  X509_free(cert);
  return fp;
}

// Only the pointer is kept, so the storage has to live as long as the config; the tests hold it in
// a local declared earlier.
DialerConfig config(const StorageReader* s, bool pinOnly = false) {
  DialerConfig c;
  c.Storage = s;
  c.PinOnly = pinOnly;
  return c;
}

Header policy(std::vector<std::string> pins) {
  Header h;
  h.Permanent = true;
  h.Sha256Pins = std::move(pins);
  return h;
}

// HTTP/1.0 without keep-alive makes the server close the connection after its answer, and that
// ends the read loop. A failed write gives an empty string, and a failed read gives what had
// arrived, so callers judge by the content.
std::string get(TLSConn& c, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (!c.WriteAll(std::as_bytes(std::span(req)))) return "";
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// One mirror per certificate; each test starts the one it needs.
class DialerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID keeps test processes running at the same time out of each other's directory,
    // which the teardown removes.
    root_ = std::filesystem::temp_directory_path() / ("cloistra-hpkp-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(WriteFileAtomic((root_ / "hello").string(), "pinned hello\n", 0644));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  // A failed start is recorded and gives null, since an ASSERT cannot be used in a function that
  // returns a value. Callers assert on the pointer and keep it for the whole test.
  std::unique_ptr<Mirror> start(bool other) {
    auto m = Mirror::Start(MirrorOptions::Serving(root_.string(), other));
    EXPECT_TRUE(m) << m.error().What();
    return m ? std::move(*m) : nullptr;
  }
  static std::string addr(const char* host) { return fmt::format("{}:{}", host, CLOISTRA_TEST_MIRROR_HTTPS_PORT); }

  static inline std::filesystem::path root_;
};

TEST_F(DialerTest, PinnedServerKeyIsAcceptedAndCarriesTraffic) {
  auto m = start(false);
  ASSERT_TRUE(m);
  MemStorage s;
  // The first pin matches nothing, so this also shows that one matching pin in the list is enough.
  s.Add("localhost", policy({"bogus", pinOf(TestPKI::ServerCert())}));
  auto d = config(&s).NewDialer();
  auto c = d->Dial("tcp", addr("localhost"));
  ASSERT_TRUE(c) << c.error().What();
  std::string resp = get(**c, "/hello");
  EXPECT_NE(resp.find("200 OK"), std::string::npos);
  EXPECT_NE(resp.find("pinned hello"), std::string::npos);
}

TEST_F(DialerTest, ValidCertificateWithOtherKeyIsRefusedAndReported) {
  auto m = start(true);
  ASSERT_TRUE(m);
  MemStorage s;
  Header h = policy({pinOf(TestPKI::ServerCert())});
  h.ReportURI = "https://report.test/hpkp";
  s.Add("localhost", h);
  std::vector<std::pair<PinFailure, std::string>> reports;
  DialerConfig cfg = config(&s);
  // The callback holds a reference to `reports`, which is therefore declared before the config and
  // the dialer.
  cfg.Reporter = [&](const PinFailure& f, const std::string& uri) { reports.emplace_back(f, uri); };
  auto d = cfg.NewDialer();
  auto c = d->Dial("tcp", addr("localhost"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "pin was not valid");
  EXPECT_TRUE(c.error().Is(ErrPinNotValid));
  ASSERT_EQ(reports.size(), 1u);
  const PinFailure& f = reports[0].first;
  EXPECT_EQ(reports[0].second, "https://report.test/hpkp");
  EXPECT_EQ(f.Hostname, "localhost");
  EXPECT_EQ(f.Port, CLOISTRA_TEST_MIRROR_HTTPS_PORT);
  EXPECT_EQ(f.NotedHostname, "localhost");
  EXPECT_EQ(f.KnownPins, h.Sha256Pins);
  ASSERT_EQ(f.ServedCertificateChain.size(), 1u);
  // Compared as text with the PEM file, so the encoding has to agree byte for byte.
  EXPECT_EQ(f.ServedCertificateChain[0], *ReadFile(TestPKI::OtherCert()));
  // The chain verification built runs from the served certificate to the CA.
  ASSERT_EQ(f.ValidatedCertificateChain.size(), 2u);
  EXPECT_EQ(f.ValidatedCertificateChain[1], *ReadFile(TestPKI::CA()));

  // Without a policy for the host the same server is fine.
  MemStorage empty;
  EXPECT_TRUE(config(&empty).NewDialer()->Dial("tcp", addr("localhost")));
}

TEST_F(DialerTest, RootPinAcceptsAnyCertificateOfItsChain) {
  auto m = start(true);
  ASSERT_TRUE(m);
  MemStorage s;
  // The server presents the other certificate here; the connection is accepted because the pinned
  // CA is part of the verified chain. The policy is stored under the address as it is dialled.
  s.Add("127.0.0.1", policy({pinOf(TestPKI::CA())}));
  auto c = config(&s).NewDialer()->Dial("tcp", addr("127.0.0.1"));
  EXPECT_TRUE(c) << c.error().What();
}

TEST_F(DialerTest, PinOnlyChecksJustTheServersOwnKey) {
  auto m = start(false);
  ASSERT_TRUE(m);
  unsetenv("SSL_CERT_FILE");  // nothing trusts the CA now
  struct Case {
    std::string pin;
    bool pinOnly;
    bool ok;
  } cases[] = {
      {pinOf(TestPKI::ServerCert()), true, true},
      {pinOf(TestPKI::CA()), true, false},  // the root's key is not proven without verification
      {pinOf(TestPKI::ServerCert()), false, false},  // verification fails: untrusted CA
  };
  for (const auto& c : cases) {
    MemStorage s;
    s.Add("localhost", policy({c.pin}));
    auto r = config(&s, c.pinOnly).NewDialer()->Dial("tcp", addr("localhost"));
    EXPECT_EQ(r.has_value(), c.ok) << c.pin << " pinOnly=" << c.pinOnly << (r ? "" : ": " + r.error().What());
    // With verification on, the failure must come from the untrusted CA and not be reported as a
    // pin mismatch.
    if (!r && !c.pinOnly) {
      EXPECT_FALSE(r.error().Is(ErrPinNotValid)) << r.error().What();
    }
  }
  setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
}

TEST_F(DialerTest, UnpinnedHostsFollowTheTLSSettings) {
  auto m = start(false);
  ASSERT_TRUE(m);
  MemStorage s;
  auto verified = config(&s).NewDialer();
  EXPECT_TRUE(verified->Dial("tcp", addr("localhost")));
  // The certificate does not name this server.
  DialerConfig named = config(&s);
  named.TLSConfig = TLSConfig{"mirror.test", false};
  auto wrongName = named.NewDialer();
  EXPECT_FALSE(wrongName->Dial("tcp", addr("localhost")));
  unsetenv("SSL_CERT_FILE");
  // The same dialer succeeded above while the variable was set, so the trusted CAs are looked up
  // at dial time and not fixed when the dialer is built.
  EXPECT_FALSE(verified->Dial("tcp", addr("localhost")));
  DialerConfig skip = config(&s);
  // An empty server name and true for the second field: the untrusted CA no longer stops the
  // connection, as there is no policy for the host either.
  skip.TLSConfig = TLSConfig{"", true};
  auto insecure = skip.NewDialer();
  EXPECT_TRUE(insecure->Dial("tcp", addr("localhost")));
  setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
}

TEST_F(DialerTest, DialFunctionGetsTheAddressAndBadAddressesFailFirst) {
  auto m = start(false);
  ASSERT_TRUE(m);
  MemStorage s;
  s.Add("localhost", policy({pinOf(TestPKI::ServerCert())}));
  std::vector<std::string> dialled;
  DialerConfig cfg = config(&s);
  // Records the call and passes it on to the direct dialer, so the connection is still made.
  cfg.Dial = [&](const std::string& net, const std::string& a) -> Result<int> {
    dialled.push_back(net + " " + a);
    return DialDirect(net, a);
  };
  auto d = cfg.NewDialer();
  EXPECT_TRUE(d->Dial("tcp", addr("localhost")));
  EXPECT_FALSE(d->Dial("tcp", "localhost"));
  EXPECT_FALSE(d->Dial("tcp", "localhost:https"));
  // Three dials but one entry: the address without a port and the one with a port name were turned
  // down before the function was called.
  EXPECT_EQ(dialled, std::vector<std::string>{"tcp " + addr("localhost")});
}

}  // namespace
}  // namespace cloistra::hpkp
