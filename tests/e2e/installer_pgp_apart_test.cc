// The start-up check of the embedded OpenPGP key ring runs in a child, so
// that the launcher does not carry the library through the browser's run.
// This binary must not link the library (no releasegen): whether it is
// mapped is what the first test looks at.
#include <algorithm>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/mapped_testing.h"
#include "installer/signature.h"

namespace cloistra::installer {
namespace {

std::string read(const std::string& dir, const std::string& name) {
  auto r = ReadFile(JoinPath(dir, name));
  if (!r) ADD_FAILURE() << r.error().What();
  return r.value_or("");
}

bool librnpMapped() { return testutil::LibraryMapped("librnp.so"); }

bool singleThreaded() {
  auto s = ReadFile("/proc/self/status");
  return s && s->find("\nThreads:\t1\n") != std::string::npos;
}

// Runs first: nothing before it may load the library in-process.
TEST(PgpKeyRingApart, StartUpCheckLeavesTheLibraryOutAndVerifyingLoadsIt) {
  ASSERT_TRUE(singleThreaded()) << "the child path is taken only with one thread";
  ASSERT_FALSE(librnpMapped());
  LoadTrustAnchors();
  EXPECT_FALSE(librnpMapped());

  const std::string data = read(PGP_FIXTURES, "data.bin");
  EXPECT_TRUE(ValidatePGPSignature(AsBytes(data), read(PGP_FIXTURES, "bundle.asc")));
  EXPECT_FALSE(ValidatePGPSignature(AsBytes(data), read(PGP_FIXTURES, "other.asc")));
  EXPECT_FALSE(ValidatePGPSignature(AsBytes(data + "x"), read(PGP_FIXTURES, "bundle.asc")));
  EXPECT_TRUE(librnpMapped());
}

TEST(PgpKeyRingApart, ChildGivesTheInProcessAnswer) {
  const std::string id = read(TEST_DEPLOYMENT, "signing_key_id").substr(0, 16);
  const std::string ring = read(TEST_DEPLOYMENT, id + ".asc");
  const std::time_t now = std::time(nullptr);
  const std::string expired = read(PGP_FIXTURES, "expired.asc");
  std::string expiredID = read(PGP_FIXTURES, "expired_key_id");
  expiredID.resize(std::min<std::size_t>(expiredID.size(), 16));
  struct Case {
    const char* name;
    std::string ring, id;
    std::time_t now;
    bool good;
  };
  const Case cases[] = {
      {"embedded ring", ring, id, now, true},
      {"garbage ring", "not a key ring", id, now, false},
      {"empty ring", "", id, now, false},
      {"key ID not hexadecimal", ring, "xyz", now, false},
      {"key ID absent", ring, "0123456789ABCDEF", now, false},
      {"subkeys expired", expired, expiredID, now, false},
      {"ring with two keys", read(PGP_FIXTURES, "ring-with-other.asc"), id, now, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status apart = CheckKeyRingApart(c.ring, c.id, c.now);
    auto in = BundleKeyRing::Load(c.ring, c.id, c.now);
    EXPECT_EQ(static_cast<bool>(apart), c.good);
    ASSERT_EQ(static_cast<bool>(in), c.good);
    if (!c.good) {
      EXPECT_FALSE(in.error().What().empty());
      EXPECT_EQ(apart.error().What(), in.error().What());
    }
  }
}

}  // namespace
}  // namespace cloistra::installer
