/*
 * Tests fingerprints, policy storage, pin table loading, time formatting and the mismatch report
 * without opening a connection. Most cases build their own MemStorage or Header; the fingerprint
 * and static pin tests depend on the embedded table and the test certificate agreeing. The time
 * and report tests change TZ for the whole process, so they must not run beside other threads that
 * use local time.
 */
#include "hpkp/hpkp.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "data/asset.h"
#include "hpkp/dialer.h"

namespace cloistra::hpkp {
namespace {

// The non-zero MaxAge matters: with 0 and no Permanent flag, Add would remove the host instead of
// storing it.
Header pinned(std::vector<std::string> pins, bool sub = false) {
  Header h;
  h.MaxAge = 3600;
  h.IncludeSubDomains = sub;
  h.Sha256Pins = std::move(pins);
  return h;
}

TEST(Fingerprint, MatchesTheTestDeploymentPins) {
  // The pin table was computed by the openssl tool at build time, so this
  // checks our digest of the SubjectPublicKeyInfo against an outside one.
  auto table = nlohmann::json::parse(data::MustAsset("installer/hpkp.json"));
  FILE* f = std::fopen(CLOISTRA_TEST_PKI_DIR "/server.pem", "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  std::string fp = Fingerprint(cert);
  X509_free(cert);
  // A 32-byte digest always encodes to 44 base64 characters, padding included.
  EXPECT_EQ(fp.size(), 44u);
  EXPECT_EQ(fp, table["localhost"][0].get<std::string>());
  EXPECT_EQ(Fingerprint(nullptr), "");
}

// Covers both directions: a policy reaches down to sub-domains only with the flag set, and
// "host.only.com" never covers its parent "only.com". Differences in case, a trailing dot and an
// empty label must all miss.
TEST(MemStorage, LookupWalksUpOnlyIntoSubDomainPolicies) {
  MemStorage s;
  s.Add("example.org", pinned({"a"}, /*sub=*/true));
  s.Add("plain.net", pinned({"b"}));
  s.Add("host.only.com", pinned({"c"}));
  struct Case {
    const char* host;
    const char* pin;  // nullptr: not pinned
  } cases[] = {
      {"example.org", "a"},       {"www.example.org", "a"}, {"a.b.c.example.org", "a"},
      {"plain.net", "b"},         {"www.plain.net", nullptr}, {"host.only.com", "c"},
      {"only.com", nullptr},      {"Example.org", nullptr},   {"example.org.", nullptr},
      {"x..example.org", nullptr}, {"", nullptr},            {"org", nullptr},
  };
  for (const auto& c : cases) {
    auto h = s.Lookup(c.host);
    if (c.pin == nullptr) {
      EXPECT_FALSE(h.has_value()) << c.host;
    } else {
      // Stops the test here on a miss, because the next line reads through the optional.
      ASSERT_TRUE(h.has_value()) << c.host;
      EXPECT_TRUE(h->Matches(c.pin)) << c.host;
    }
  }
}

TEST(MemStorage, AddReplacesRemovesAndKeepsPermanent) {
  MemStorage s;
  s.Add("a.test", pinned({"old"}));
  s.Add("a.test", pinned({"new"}));
  EXPECT_EQ(s.Lookup("a.test")->Sha256Pins, std::vector<std::string>{"new"});
  s.Add("a.test", Header{});  // MaxAge 0, not permanent: removes
  EXPECT_FALSE(s.Lookup("a.test"));

  Header perm;
  perm.Permanent = true;
  perm.Sha256Pins = {"p"};
  s.Add("p.test", perm);
  // The same empty header that removed "a.test" above must leave a permanent entry alone.
  s.Add("p.test", Header{});
  ASSERT_TRUE(s.Lookup("p.test"));
  EXPECT_TRUE(s.Lookup("p.test")->Matches("p"));

  // Copies: changing what Lookup gave does not change the store.
  auto h = s.Lookup("p.test");
  h->Sha256Pins.clear();
  EXPECT_TRUE(s.Lookup("p.test")->Matches("p"));
}

// Pins are compared as text, not as decoded digests, so a missing "=" or another letter case is a
// mismatch.
TEST(Header, MatchesExactTextOnly) {
  Header h = pinned({"abc="});
  EXPECT_TRUE(h.Matches("abc="));
  EXPECT_FALSE(h.Matches("abc"));
  EXPECT_FALSE(h.Matches("ABC="));
  EXPECT_FALSE(h.Matches(""));
}

TEST(PinTable, LoadsPermanentPoliciesAndRejectsMalformedTables) {
  MemStorage s;
  // An empty list is valid and still yields a policy, one that matches no fingerprint.
  ASSERT_TRUE(LoadPinTable(s, R"({"h.test": ["x", "y"], "g.test": []})"));
  auto h = s.Lookup("h.test");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Permanent);
  EXPECT_FALSE(h->IncludeSubDomains);
  EXPECT_EQ(h->MaxAge, 0);
  EXPECT_EQ(h->Sha256Pins, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(s.Lookup("sub.h.test"));

  // Mixes text that does not parse (empty, or with the closing brace missing) with valid JSON of
  // the wrong shape: a list, null, a string for the pins, a number as a pin.
  for (const char* bad : {"", "[]", "{\"h\": \"x\"}", "{\"h\": [1]}", "{\"h\": [\"x\"]", "null"}) {
    MemStorage t;
    EXPECT_FALSE(LoadPinTable(t, bad)) << bad;
  }
}

TEST(PinTable, StaticPinsHoldTheEmbeddedHosts) {
  const MemStorage& s = StaticHPKPPins();
  auto local = s.Lookup("localhost");
  auto ip = s.Lookup("127.0.0.1");
  ASSERT_TRUE(local && ip);
  // Pins the shape of the embedded table: changing the number of pins for either host means
  // changing these counts too.
  EXPECT_EQ(local->Sha256Pins.size(), 1u);
  EXPECT_EQ(ip->Sha256Pins.size(), 2u);
  EXPECT_FALSE(s.Lookup("www.localhost"));
}

TEST(RFC3339, FormatsUTCAndLocalOffsets) {
  EXPECT_EQ(RFC3339(0, true), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339(1700000000, true), "2023-11-14T22:13:20Z");
  // Copied into a string because setenv may invalidate the pointer getenv returned; `had` keeps an
  // unset variable apart from an empty one.
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had = std::getenv("TZ") != nullptr;
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"CET-1", "2023-11-14T23:13:20+01:00"},
      {"IST-5:30", "2023-11-15T03:43:20+05:30"},
      {"EST5", "2023-11-14T17:13:20-05:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not notice a changed TZ by itself, so the zone is reloaded after each
    // change.
    tzset();
    EXPECT_EQ(RFC3339(1700000000, false), c.want) << c.tz;
  }
  if (had) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PinFailure, ReportHasItsKeysInOrder) {
  EXPECT_FALSE(NewPinFailure("h", 1, std::nullopt, {}, 0));

  Header h = pinned({"p1", "p2"}, true);
  h.Created = 1000;
  h.MaxAge = 500;
  h.ReportURI = "https://report.test/";
  ConnectionState st{"noted.test", {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n"}, {}};
  // The report's date uses the local zone; fixing it to UTC makes the expected text end in "Z" on
  // any machine.
  setenv("TZ", "UTC0", 1);
  tzset();
  auto r = NewPinFailure("h.test", 443, h, st, 1700000000);
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "https://report.test/");
  // Comparing the whole text checks key order as well as values. Expiry is 1000 + 500 = 1500
  // seconds, or 00:25:00, and an empty chain must appear as [] rather than null.
  EXPECT_EQ(r->first.JSON(),
            R"({"date-time":"2023-11-14T22:13:20Z","hostname":"h.test","port":443,)"
            R"("effective-expiration-date":"1970-01-01T00:25:00Z","include-subdomains":true,)"
            R"("noted-hostname":"noted.test",)"
            R"("served-certificate-chain":["-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n"],)"
            R"("validated-certificate-chain":[],"known-pins":["p1","p2"]})");
}

}  // namespace
}  // namespace cloistra::hpkp
