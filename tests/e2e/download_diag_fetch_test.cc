// `cloistra-diag fetch` built with the test deployment, against the mirror.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "mirror.h"

namespace cloistra::download {
namespace {

using fixtures::Mirror;
using fixtures::MirrorOptions;
using fixtures::TestPKI;
namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string output;  // standard output and error
};

Outcome fetch(const std::string& url) {
  std::string cmd = fmt::format("SSL_CERT_FILE='{}' '{}' fetch '{}' 2>&1", TestPKI::CA(), CLOISTRA_DIAG_TEST, url);
  FILE* p = popen(cmd.c_str(), "r");
  Outcome r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(DiagFetch, PinnedListingArrivesAndTheOtherCertificateIsRefused) {
  fs::path root = fs::temp_directory_path() / ("cloistra-fetch-" + std::to_string(getpid()));
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  ASSERT_TRUE(WriteFileAtomic((root / "downloads.json").string(), "{\"release\": \"1\"}\n", 0644));
  std::string url = fmt::format("https://localhost:{}/downloads.json", CLOISTRA_TEST_MIRROR_HTTPS_PORT);
  {
    auto m = Mirror::Start(MirrorOptions::Serving(root.string()));
    ASSERT_TRUE(m) << m.error().What();
    Outcome r = fetch(url);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, ::testing::HasSubstr("17 bytes\nsha256 "));
    // The digest as the openssl tool computes it.
    std::string want = [&] {
      FILE* p = popen(fmt::format("openssl dgst -sha256 -r '{}'", (root / "downloads.json").string()).c_str(), "r");
      char buf[128] = {};
      size_t n = fread(buf, 1, 64, p);
      pclose(p);
      return std::string(buf, n);
    }();
    EXPECT_THAT(r.output, ::testing::HasSubstr("sha256 " + want + "\n"));
  }
  {
    auto m = Mirror::Start(MirrorOptions::Serving(root.string(), /*otherCert=*/true));
    ASSERT_TRUE(m) << m.error().What();
    Outcome r = fetch(url);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, ::testing::HasSubstr("pin was not valid"));
    EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("sha256")));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace cloistra::download
