// `cloistra-diag fetch` built with the test deployment, against the mirror.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "mirror.h"
#include "run.h"

namespace cloistra::download {
namespace {

using fixtures::Mirror;
using fixtures::MirrorOptions;
using e2e::Home;
using e2e::Outcome;
using e2e::Spawn;
namespace fs = std::filesystem;

// Runs the diagnostic program's fetch command against a local HTTPS mirror twice, with the same
// URL and file but a different server certificate. The first run must report the size and digest,
// the second must fail on the pin.
const std::string kDiag = CLOISTRA_DIAG_TEST;

TEST(DiagFetch, PinnedListingArrivesAndTheOtherCertificateIsRefused) {
  fs::path root = fs::temp_directory_path() / ("cloistra-fetch-" + std::to_string(getpid()));
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  // Sixteen characters of JSON plus the newline make the 17 bytes expected below.
  ASSERT_TRUE(WriteFileAtomic((root / "downloads.json").string(), "{\"release\": \"1\"}\n", 0644));
  std::string url = fmt::format("https://localhost:{}/downloads.json", CLOISTRA_TEST_MIRROR_HTTPS_PORT);
  Home h;
  {
    // The mirror lives only in this block, so it is gone before the second one starts on the same
    // port.
    auto m = Mirror::Start(MirrorOptions::Serving(root.string()));
    ASSERT_TRUE(m) << m.error().What();
    Outcome r = Spawn(h, {kDiag, "fetch", url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("17 bytes\nsha256 "));
    // The digest as the openssl tool computes it.
    std::string want = [&] {
      FILE* p = popen(fmt::format("openssl dgst -sha256 -r '{}'", (root / "downloads.json").string()).c_str(), "r");
      char buf[128] = {};
      // With -r the digest comes first on the line; SHA-256 is 32 bytes, hence 64 hex characters,
      // and the file name after it is left out.
      size_t n = fread(buf, 1, 64, p);
      pclose(p);
      return std::string(buf, n);
    }();
    EXPECT_THAT(r.out, ::testing::HasSubstr("sha256 " + want + "\n"));
  }
  {
    auto m = Mirror::Start(MirrorOptions::Serving(root.string(), /*otherCert=*/true));
    ASSERT_TRUE(m) << m.error().What();
    Outcome r = Spawn(h, {kDiag, "fetch", url});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("pin was not valid"));
    EXPECT_FALSE(r.Has("sha256")) << r.out;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace cloistra::download
