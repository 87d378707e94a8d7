// Downloads through the test daemon's SOCKS port, the way the launcher
// fetches while the daemon runs: kerrow names mapped to the mirror's plain
// HTTP port, and pinned HTTPS to a loopback address.

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "download/client.h"
#include "mirror.h"
#include "socks5/dialer.h"
#include "run.h"
#include "system_daemon.h"

namespace cloistra::download {
namespace {

using namespace std::chrono_literals;
using fixtures::Mirror;
using fixtures::MirrorOptions;
using fixtures::TestPKI;
namespace fs = std::filesystem;

// Fetches a small listing through a test daemon's SOCKS socket, once with the download client in
// this process and once with the diagnostic program as a child. SetUp writes the listing, starts
// the mirror that serves it, then the daemon, and returns only when a stream through the daemon
// reaches the mirror. Both tests compare what arrives with this same string.
const std::string kListing = R"({"version": "kerrow"})";

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cloistra-dldaemon-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700; opening it lets a server process under another
    // user read the files below.
    fs::permissions(dir_, fs::perms(0755));
    ASSERT_TRUE(MkdirAll(dir_ + "/www", 0755));
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/www/downloads.json", kListing, 0644));
    // OpenSSL takes its default trusted roots from this variable, so the mirror's test certificate
    // can pass chain verification.
    setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
    auto m = Mirror::Start(MirrorOptions::Serving(dir_ + "/www"));
    ASSERT_TRUE(m) << m.error().What();
    mirror_ = std::move(*m);

    daemon_ = e2e::StartMirrorDaemon(CLOISTRA_TEST_MIRROR_HTTP_PORT);
    // Streams work once the simulated bootstrap is through.
    socks5::Dialer d{"unix", Socks()};
    // Dials every 20 ms for at most 10 s; the connections made while probing are dropped at once.
    auto deadline = Clock::now() + 10s;
    std::string mirrorAddr = fmt::format("127.0.0.1:{}", CLOISTRA_TEST_MIRROR_HTTP_PORT);
    while (!d.Dial(mirrorAddr) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The loop also ends on timeout, so one more dial tells the two outcomes apart and shows the
    // daemon's log on failure.
    ASSERT_TRUE(d.Dial(mirrorAddr)) << daemon_->Log();
  }
  void TearDown() override {
    daemon_.reset();
    mirror_.reset();
    // Removed last, since the mirror serves files from inside it.
    fs::remove_all(dir_);
  }
  std::string Socks() const { return daemon_->Socks(); }

  std::string dir_;
  std::unique_ptr<fixture::TestDaemon> daemon_;
  std::unique_ptr<Mirror> mirror_;
};

TEST_F(DaemonTest, KerrowAndPinnedHTTPSArriveThroughTheDaemon) {
  Client c = newHPKPDownloadClient(DaemonSocks("unix", Socks()));
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {fmt::format("http://updatesmirror.kerrow:{}/downloads.json", CLOISTRA_TEST_MIRROR_HTTP_PORT), true},
      {fmt::format("https://127.0.0.1:{}/downloads.json", CLOISTRA_TEST_MIRROR_HTTPS_PORT), true},
      {fmt::format("https://localhost:{}/downloads.json", CLOISTRA_TEST_MIRROR_HTTPS_PORT), true},
      // A service the network does not know.
      {"http://other.kerrow/downloads.json", false},
  };
  // Each URL gets a fresh task, so an error from one cannot be counted against the next. A failed
  // download must also return an empty string.
  for (const auto& cs : cases) {
    async::Async task;
    std::string got = Download(task, c, cs.url);
    EXPECT_EQ(task.Err.has_value(), !cs.ok) << cs.url << (task.Err ? ": " + task.Err->What() : "");
    EXPECT_EQ(got, cs.ok ? kListing : "") << cs.url;
  }
}

TEST_F(DaemonTest, DiagFetchViaDaemon) {
  e2e::Home h;
  e2e::Outcome o = e2e::Spawn(
      h, {CLOISTRA_DIAG_TEST, "fetch", fmt::format("http://updatesmirror.kerrow:{}/downloads.json",
                                                  CLOISTRA_TEST_MIRROR_HTTP_PORT), "--via-daemon", Socks()});
  EXPECT_EQ(o.status, 0) << o.err;
  // The listing is 21 bytes long, so the output must contain "21 bytes" followed by a sha256 line;
  // the digest itself is not compared here.
  EXPECT_THAT(o.out, ::testing::HasSubstr(fmt::format("{} bytes\nsha256 ", kListing.size())));
}

}  // namespace
}  // namespace cloistra::download
