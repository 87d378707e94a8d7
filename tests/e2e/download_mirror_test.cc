// The download client against the real nginx mirror over pinned HTTPS.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "download/client.h"
#include "download/testing/curl_mapped.h"
#include "hpkp/dialer.h"
#include "hpkp/hpkp.h"
#include "net/listener.h"
#include "mirror.h"
#include "socks5/dialer.h"
#include "socks5/socks5.h"

namespace cloistra::download {
namespace {

using fixtures::Mirror;
using fixtures::MirrorOptions;
using fixtures::TestPKI;
namespace fs = std::filesystem;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

class MirrorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("cloistra-dlmirror-" + std::to_string(getpid()));
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
    ASSERT_TRUE(WriteFileAtomic((root_ / "downloads.json").string(), R"({"version": "1.0"})", 0644));
    ASSERT_TRUE(WriteFileAtomic((root_ / "big.bin").string(), pattern(3 << 20), 0644));
    setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static std::unique_ptr<Mirror> start(bool other = false) {
    auto m = Mirror::Start(MirrorOptions::Serving(root_.string(), other));
    EXPECT_TRUE(m) << m.error().What();
    return m ? std::move(*m) : nullptr;
  }
  static std::string url(const char* host, const char* path) {
    return fmt::format("https://{}:{}{}", host, CLOISTRA_TEST_MIRROR_HTTPS_PORT, path);
  }

  static inline fs::path root_;
};

// Stands in for the daemon's SOCKS port: names under ".kerrow" lead to the
// mirror's plain HTTP port, as the anonymity network's hidden-service
// mirror would; "localhost" to the mirror itself; everything else is
// unreachable. It records the targets as the client sent them.
class KerrowSOCKS {
 public:
  KerrowSOCKS() : path_(fmt::format("/tmp/cloistra-dl-socks-{}.sock", getpid())) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    accept_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard l(mu_);
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~KerrowSOCKS() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  std::vector<std::string> Targets() {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  void serve(int c) {
    auto req = socks5::Handshake(c);
    if (!req) {
      ::close(c);
      return;
    }
    std::string host = req->Addr.addrStr;
    {
      std::lock_guard l(mu_);
      targets_.push_back(host + ":" + req->Addr.portStr);
    }
    int port = host.ends_with(".kerrow") ? CLOISTRA_TEST_MIRROR_HTTP_PORT
               : host == "localhost"     ? std::stoi(req->Addr.portStr)
                                         : 0;
    auto up = port ? net::Dial("tcp", fmt::format("127.0.0.1:{}", port)) : Fail(Error("unreachable"));
    if (!up) {
      (void)socks5::Reply(*req, socks5::kHostUnreachable);
      ::close(c);
      return;
    }
    (void)socks5::Reply(*req, socks5::kSucceeded);
    int u = up->get();
    std::thread back([c, u] { copy(u, c); });
    copy(c, u);
    back.join();
    ::close(c);
  }
  static void copy(int from, int to) {
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string path_;
  int fd_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> targets_;
};

TEST_F(MirrorTest, PinnedHTTPSDownloadsDirectlyAndThroughSOCKS) {
  auto m = start();
  ASSERT_TRUE(m);
  KerrowSOCKS socks;
  std::string want = *ReadFile((root_ / "big.bin").string());
  for (auto via : {std::optional<SocksProxy>(), std::optional<SocksProxy>(SocksProxy{"unix", socks.Path(), "", ""})}) {
    SCOPED_TRACE(via ? "through SOCKS" : "directly");
    async::Async task;
    std::string got = Download(task, newHPKPDownloadClient(via), url("localhost", "/big.bin"));
    ASSERT_FALSE(task.Err) << task.Err->What();
    EXPECT_TRUE(got == want) << got.size();
  }
}

TEST_F(MirrorTest, OtherValidCertificateFailsThePin) {
  auto m = start(/*other=*/true);
  ASSERT_TRUE(m);
  KerrowSOCKS socks;
  for (auto via : {std::optional<SocksProxy>(), std::optional<SocksProxy>(SocksProxy{"unix", socks.Path(), "", ""})}) {
    SCOPED_TRACE(via ? "through SOCKS" : "directly");
    async::Async task;
    std::string got = Download(task, newHPKPDownloadClient(via), url("localhost", "/downloads.json"));
    EXPECT_EQ(got, "");
    ASSERT_TRUE(task.Err);
    EXPECT_TRUE(task.Err->Is(hpkp::ErrPinNotValid)) << task.Err->What();
    EXPECT_THAT(task.Err->What(), ::testing::HasSubstr("pin was not valid"));
  }
  // "127.0.0.1" is pinned to the CA as well, so the same server passes there,
  // and a client without pins only verifies the chain.
  auto r = newHPKPDownloadClient().Do([] {
    auto q = *NewRequest(url("127.0.0.1", "/downloads.json"));
    q->Buffer = std::make_shared<std::string>();
    return q;
  }());
  EXPECT_TRUE(r->Outcome()) << r->Error->What();
  async::Async task;
  EXPECT_EQ(Download(task, NewClient(), url("localhost", "/downloads.json")), R"({"version": "1.0"})");
}

TEST_F(MirrorTest, UntrustedChainFailsBeforeAnyPinIsLookedAt) {
  auto m = start();
  ASSERT_TRUE(m);
  unsetenv("SSL_CERT_FILE");
  async::Async task;
  Download(task, newHPKPDownloadClient(), url("localhost", "/downloads.json"));
  setenv("SSL_CERT_FILE", TestPKI::CA().c_str(), 1);
  ASSERT_TRUE(task.Err);
  EXPECT_FALSE(task.Err->Is(hpkp::ErrPinNotValid)) << task.Err->What();
}

// libcurl is unloaded between transfers while OpenSSL stays: nothing of
// libcurl's may be left registered in OpenSSL (a callback on every SSL
// object, a BIO method), nor be needed by the next load, pinned TLS and a
// transfer canceled inside its handshake included.
TEST_F(MirrorTest, PinnedHTTPSWorksAcrossUnloadsOfLibcurl) {
  using namespace std::chrono_literals;
  auto m = start();
  ASSERT_TRUE(m);
  KerrowSOCKS socks;
  const std::string want = *ReadFile((root_ / "big.bin").string());
  // A TLS server that accepts and never answers the client's hello.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const std::string stuck = fmt::format("https://127.0.0.1:{}/stuck", ntohs(sin.sin_port));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(CurlUnmappedSoon());
    // OpenSSL's own objects, made and freed while libcurl is gone.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // Pinned TLS of this program's own, without libcurl.
    hpkp::DialerConfig cfg;
    cfg.Storage = &hpkp::StaticHPKPPins();
    cfg.PinOnly = false;
    auto conn = cfg.NewDialer()->Dial("tcp", fmt::format("localhost:{}", CLOISTRA_TEST_MIRROR_HTTPS_PORT));
    ASSERT_TRUE(conn) << conn.error().What();
    conn->reset();
    ASSERT_FALSE(CurlMapped());

    // A transfer canceled inside its TLS handshake.
    async::Async canceled;
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      canceled.RequestCancel();
    });
    EXPECT_EQ(Download(canceled, newHPKPDownloadClient(), stuck), "");
    canceller.join();
    ASSERT_TRUE(canceled.Err);
    EXPECT_TRUE(*canceled.Err == async::ErrCanceled) << canceled.Err->What();
    ASSERT_TRUE(CurlUnmappedSoon());

    // Pinned downloads, directly and through SOCKS, each on a fresh load.
    for (auto via : {std::optional<SocksProxy>(), std::optional<SocksProxy>(SocksProxy{"unix", socks.Path(), "", ""})}) {
      async::Async task;
      std::string got = Download(task, newHPKPDownloadClient(via), url("localhost", "/big.bin"));
      ASSERT_FALSE(task.Err) << task.Err->What();
      EXPECT_TRUE(got == want) << got.size();
      EXPECT_TRUE(CurlUnmappedSoon());
    }
  }
  ::close(silent);
}

TEST_F(MirrorTest, FileModeResumesFromNginx) {
  auto m = start();
  ASSERT_TRUE(m);
  std::string want = *ReadFile((root_ / "big.bin").string());
  std::string dir = (root_ / "out").string();
  ASSERT_TRUE(MkdirAll(dir, 0755));
  ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, "big.bin"), want.substr(0, 1 << 20), 0644));
  auto req = *NewRequest(url("localhost", "/big.bin"));
  req->Filename = dir;
  auto resp = newHPKPDownloadClient().Do(req);
  ASSERT_TRUE(resp->Outcome()) << resp->Error->What();
  EXPECT_TRUE(resp->DidResume);
  EXPECT_EQ(resp->HTTPResponse.StatusCode, 206);
  EXPECT_EQ(resp->Size, want.size());
  EXPECT_EQ(resp->Filename, JoinPath(dir, "big.bin"));
  EXPECT_TRUE(*ReadFile(resp->Filename) == want);
}

TEST_F(MirrorTest, DownloadsThroughTheDaemonsSOCKSPort) {
  auto m = start();
  ASSERT_TRUE(m);
  KerrowSOCKS socks;
  Client c = newHPKPDownloadClient(SocksProxy{"unix", socks.Path(), "", ""});
  async::Async task;
  std::string kerrow = fmt::format("http://updatesmirror.kerrow:{}/downloads.json", CLOISTRA_TEST_MIRROR_HTTP_PORT);
  EXPECT_EQ(Download(task, c, kerrow), R"({"version": "1.0"})");
  EXPECT_FALSE(task.Err);
  // Pinned HTTPS through the same port.
  EXPECT_EQ(Download(task, c, url("localhost", "/downloads.json")), R"({"version": "1.0"})");
  EXPECT_FALSE(task.Err);
  // A name the network cannot reach fails with the daemon's reply.
  Download(task, c, "http://nowhere.invalid/x");
  ASSERT_TRUE(task.Err);
  EXPECT_TRUE(socks5::ReplyCodeOf(*task.Err) == socks5::kHostUnreachable) << task.Err->What();
  // The names reached the daemon unresolved.
  EXPECT_THAT(socks.Targets(),
              ::testing::Contains(fmt::format("updatesmirror.kerrow:{}", CLOISTRA_TEST_MIRROR_HTTP_PORT)));
  EXPECT_THAT(socks.Targets(), ::testing::Contains(fmt::format("localhost:{}", CLOISTRA_TEST_MIRROR_HTTPS_PORT)));
  EXPECT_THAT(socks.Targets(), ::testing::Contains("nowhere.invalid:80"));
}

// microsocks, a SOCKS5 server written independently of ours, on a free
// loopback port, taking only the given credentials.
class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& pass) {
    // A port the kernel just handed out and gave back: free for the moment.
    auto l = net::Listener::Tcp("127.0.0.1:0");
    if (!l) return;
    address_ = (*l)->Address();
    (*l)->Close();
    l->reset();
    std::string port = address_.substr(address_.rfind(':') + 1);
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", port, "-u", user, "-P", pass};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "microsocks", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && !net::Dial("tcp", address_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0 && net::Dial("tcp", address_).has_value(); }
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

TEST_F(MirrorTest, PinnedHTTPSThroughAnIndependentSOCKSServer) {
  if (std::system("command -v microsocks >/dev/null 2>&1") != 0) GTEST_SKIP() << "microsocks is not installed";
  auto m = start();
  ASSERT_TRUE(m);
  std::optional<Microsocks> socks;
  socks.emplace("fetcher", "secret");
  ASSERT_TRUE(socks->Running());
  const std::string listing = R"({"version": "1.0"})";
  async::Async task;
  EXPECT_EQ(Download(task, newHPKPDownloadClient(SocksProxy{"tcp", socks->Address(), "fetcher", "secret"}),
                     url("localhost", "/downloads.json")),
            listing);
  EXPECT_FALSE(task.Err) << task.Err->What();

  async::Async refused;
  EXPECT_EQ(Download(refused, newHPKPDownloadClient(SocksProxy{"tcp", socks->Address(), "fetcher", "wrong"}),
                     url("localhost", "/downloads.json")),
            "");
  EXPECT_TRUE(refused.Err);

  // An environment that exempts every host from proxies changes nothing:
  // with the server gone, the download fails instead of going direct.
  std::string gone = socks->Address();
  socks.reset();
  setenv("NO_PROXY", "*", 1);
  async::Async exempt;
  (void)Download(exempt, newHPKPDownloadClient(SocksProxy{"tcp", gone, "fetcher", "secret"}),
                 url("localhost", "/downloads.json"));
  unsetenv("NO_PROXY");
  EXPECT_TRUE(exempt.Err) << "the download bypassed its SOCKS server";
}

}  // namespace
}  // namespace cloistra::download
