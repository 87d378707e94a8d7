// The download client against the real nginx mirror over pinned HTTPS.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "download/client.h"
#include "mirror.h"

namespace cloistra::download {
namespace {

using fixtures::Mirror;
using fixtures::MirrorOptions;
using fixtures::TestPKI;
namespace fs = std::filesystem;

// The first term alone repeats every 256 bytes. The second shifts it by one every 977 bytes, so
// data displaced by 256 bytes no longer matches: byte 977 is 244, not 243.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// The tests share one document root, made once per suite, while each test starts its own server on
// it. The process id in the directory name keeps concurrent runs apart.
class MirrorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("cloistra-dlmirror-" + std::to_string(getpid()));
    fs::create_directories(root_);
    // Sets the mode explicitly, because the one that create_directories gives depends on the
    // umask.
    fs::permissions(root_, fs::perms(0755));
    ASSERT_TRUE(WriteFileAtomic((root_ / "downloads.json").string(), R"({"version": "1.0"})", 0644));
    ASSERT_TRUE(WriteFileAtomic((root_ / "big.bin").string(), pattern(3 << 20), 0644));
    setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // Gives null after a recorded failure, since ASSERT macros cannot be used in a function that
  // returns a value. Each test therefore asserts the pointer before it goes on.
  static std::unique_ptr<Mirror> start(bool other = false) {
    MirrorOptions o;
    o.DocRoot = root_.string();
    if (other) {
      o.Cert = TestPKI::OtherCert();
      o.Key = TestPKI::OtherKey();
    }
    auto m = Mirror::Start(o);
    EXPECT_TRUE(m) << m.error().What();
    return m ? std::move(*m) : nullptr;
  }
  static std::string url(const char* host, const char* path) {
    return fmt::format("https://{}:{}{}", host, CLOISTRA_TEST_MIRROR_HTTPS_PORT, path);
  }

  static inline fs::path root_;
};

// A dial function that is not the plain TCP connect, so that connections go
// the way the daemon's do.
Result<int> viaFunction(const std::string& net, const std::string& addr) { return hpkp::DialDirect(net, addr); }

TEST_F(MirrorTest, PinnedHTTPSDownloadsThroughEitherKindOfDial) {
  auto m = start();
  ASSERT_TRUE(m);
  std::string want = *ReadFile((root_ / "big.bin").string());
  for (hpkp::DialFunc dial : {hpkp::DialFunc(&hpkp::DialDirect), hpkp::DialFunc(&viaFunction)}) {
    async::Async task;
    std::string got = Download(task, newHPKPDownloadClient(dial), url("localhost", "/big.bin"));
    ASSERT_FALSE(task.Err) << task.Err->What();
    // Compared as a bool so that a mismatch prints the size and not megabytes of binary data.
    EXPECT_TRUE(got == want) << got.size();
  }
}

TEST_F(MirrorTest, OtherValidCertificateFailsThePin) {
  auto m = start(/*other=*/true);
  ASSERT_TRUE(m);
  for (hpkp::DialFunc dial : {hpkp::DialFunc(&hpkp::DialDirect), hpkp::DialFunc(&viaFunction)}) {
    async::Async task;
    std::string got = Download(task, newHPKPDownloadClient(dial), url("localhost", "/downloads.json"));
    EXPECT_EQ(got, "");
    ASSERT_TRUE(task.Err);
    EXPECT_TRUE(task.Err->Is(hpkp::ErrPinNotValid)) << task.Err->What();
    EXPECT_THAT(task.Err->What(), ::testing::HasSubstr("pin was not valid"));
  }
  // "127.0.0.1" is pinned to the CA as well, so the same server passes there,
  // and a client without pins only verifies the chain.
  auto r = newHPKPDownloadClient(&hpkp::DialDirect).Do([] {
    auto q = *NewRequest(url("127.0.0.1", "/downloads.json"));
    q->Buffer = std::make_shared<std::string>();
    return q;
  }());
  EXPECT_TRUE(r->Outcome()) << r->Err->What();
  // The same server and host succeed without pins, which shows that the failures above came from
  // the pin and not from the chain.
  async::Async task;
  EXPECT_EQ(Download(task, NewClient(), url("localhost", "/downloads.json")), R"({"version": "1.0"})");
}

TEST_F(MirrorTest, UntrustedChainFailsBeforeAnyPinIsLookedAt) {
  auto m = start();
  ASSERT_TRUE(m);
  unsetenv("SSL_CERT_FILE");
  async::Async task;
  Download(task, newHPKPDownloadClient(&hpkp::DialDirect), url("localhost", "/downloads.json"));
  // The variable belongs to the whole process. It is put back before the assertions, because a
  // failing ASSERT leaves the test at once and later tests would run without the CA.
  setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
  ASSERT_TRUE(task.Err);
  EXPECT_FALSE(task.Err->Is(hpkp::ErrPinNotValid)) << task.Err->What();
}

TEST_F(MirrorTest, FileModeResumesFromNginx) {
  auto m = start();
  ASSERT_TRUE(m);
  std::string want = *ReadFile((root_ / "big.bin").string());
  std::string dir = (root_ / "out").string();
  ASSERT_TRUE(MkdirAll(dir, 0755));
  // Leaves the first 1 MiB of the 3 MiB file as a partial download, so the server has 2 MiB still
  // to send.
  ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, "big.bin"), want.substr(0, 1 << 20), 0644));
  auto req = *NewRequest(url("localhost", "/big.bin"));
  // Only a directory is given; the response must report the path with the URL's last part added.
  req->Filename = dir;
  auto resp = newHPKPDownloadClient(&hpkp::DialDirect).Do(req);
  ASSERT_TRUE(resp->Outcome()) << resp->Err->What();
  EXPECT_TRUE(resp->DidResume);
  EXPECT_EQ(resp->HTTP.StatusCode, 206);
  // The size is that of the whole file, 3145728 bytes, not of the 2097152 that were left. The
  // comparison of the contents below shows that the rest landed at the right offset.
  EXPECT_EQ(resp->Size, want.size());
  EXPECT_EQ(resp->Filename, JoinPath(dir, "big.bin"));
  EXPECT_TRUE(*ReadFile(resp->Filename) == want);
}

}  // namespace
}  // namespace cloistra::download
