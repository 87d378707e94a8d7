// The launcher's resident memory while the browser runs with 50 open
// relayed connections, in the process shape it is deployed in: one
// process holding the daemon handle with its surrogates (the test daemon
// in its container) and the browser's launch with its X11 surrogate
// (firefox-esr of the full stand-in bundle in its container). The page
// asks for 50 images from 50 loopback ports that accept and never answer,
// so 50 connections stay relayed. Prints the launcher's RSS before the
// browser and with the 50 connections.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "async/async.h"
#include "containers/browser.h"
#include "containers/containers.h"
#include "core/chan.h"
#include "core/fsutil.h"
#include "launcher/tables.h"
#include "vesk/vesk.h"
#include "vesk/veskrc.h"
#include "x11/testutil/testutil.h"

namespace {

using namespace cloistra;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kConnections = 50;

long rssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Ports that accept every connection, read the request and never answer.
class Holders {
 public:
  Holders() {
    for (int i = 0; i < kConnections; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 16) != 0) std::abort();
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      ports.push_back(ntohs(a.sin_port));
      listeners_.push_back(std::move(fd));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
  }
  int held() const { return held_; }
  std::vector<int> ports;

 private:
  void run() {
    std::vector<UniqueFd> conns;
    while (!stop_) {
      std::vector<pollfd> p;
      for (auto& l : listeners_) p.push_back({l.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (auto& e : p) {
        if (!(e.revents & POLLIN)) continue;
        int c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns.emplace_back(c);
          held_ = int(conns.size());
        }
      }
    }
  }
  std::vector<UniqueFd> listeners_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
};

// One page naming every holder once.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 16) != 0) std::abort();
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[8192];
        (void)!::read(c, buf, sizeof buf);
        std::string resp = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            page_.size(), page_);
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    }).detach();
  }
  int port = 0;

 private:
  std::string page_;
  UniqueFd fd_;
};

}  // namespace

int main() {
  const std::string tree = CLOISTRA_TEST_FULL_BUNDLE_DIR;
  if (!FileExists(JoinPath(tree, "Browser/firefox"))) {
    std::fprintf(stderr, "no full stand-in tree at %s\n", tree.c_str());
    return 1;
  }
  auto xvfb = x11::testing::Xvfb::Start({"-noreset"});
  if (!xvfb) return 1;
  std::string root = (fs::temp_directory_path() / fmt::format("launcher-rss-bench-{}", ::getpid())).string();
  fs::create_directories(root + "/run");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XAUTHORITY");
  ::unsetenv("VESK_CONTROL_PORT");
  ::setenv("DISPLAY", (*xvfb)->Display().c_str(), 1);
  auto cfgR = config::New("bench");
  if (!cfgR || !MkdirAll((*cfgR)->RuntimeDir, 0700)) return 1;
  config::Config& cfg = **cfgR;
  fs::create_directories(fs::path(cfg.BundleInstallDir).parent_path());
  if (std::system(fmt::format("cp -al '{0}' '{1}' 2>/dev/null || {{ rm -rf '{1}'; cp -r '{0}' '{1}'; }}", tree,
                              cfg.BundleInstallDir)
                      .c_str()) != 0) {
    return 1;
  }
  Holders holders;
  std::string page = "<!DOCTYPE html><html><body>";
  for (int port : holders.ports) page += fmt::format("<img src=\"http://127.0.0.1:{}/held.png\">", port);
  page += "</body></html>";
  PageServer web(page);
  const std::string userJs = JoinPath(cfg.BundleInstallDir, "Browser/VeskBrowser/Data/Browser/profile.default/user.js");
  std::string prefs = ReadFile(userJs).value_or("");
  fs::remove(userJs);
  std::ofstream(userJs) << prefs
                        << fmt::format("user_pref(\"browser.startup.homepage\", \"http://127.0.0.1:{}/\");\n", web.port)
                        << "user_pref(\"browser.startup.page\", 1);\n";

  // The daemon as a launch starts it.
  auto rc = vesk::CfgToSandboxVeskrc(cfg, ui::Tables().Bridges);
  if (!rc) return 1;
  ::unlink(JoinPath(cfg.VeskDataDir, "control_port").c_str());
  auto daemonProc = containers::RunVesk(cfg, nullptr, *rc);
  if (!daemonProc) {
    std::fprintf(stderr, "%s\n", daemonProc.error().What().c_str());
    return 1;
  }
  auto v = vesk::Vesk::NewSandboxedVesk(cfg, *daemonProc);
  async::Async task;
  if (auto st = v->DoBootstrap(cfg, task); !st) {
    std::fprintf(stderr, "%s\n", st.error().What().c_str());
    return 1;
  }
  const long before = rssKiB(::getpid());

  auto browser = containers::RunVeskBrowser(cfg, nullptr, *v);
  if (!browser) {
    std::fprintf(stderr, "%s\n", browser.error().What().c_str());
    v->Shutdown();
    return 1;
  }
  auto end = Clock::now() + 120s;
  while (holders.held() < kConnections && Clock::now() < end) std::this_thread::sleep_for(100ms);
  // Settle: every relay set up, the page drawn.
  std::this_thread::sleep_for(3s);
  const int held = holders.held();
  const long with = rssKiB(::getpid());
  (*browser)->Kill();
  v->Shutdown();
  fs::remove_all(root);
  if (held < kConnections) {
    std::fprintf(stderr, "only %d of %d connections arrived\n", held, kConnections);
    return 1;
  }
  std::printf("launcher RSS: %.1f MB before the browser, %.1f MB with the browser and %d open relayed connections "
              "(goal <= 40 MB)\n",
              before / 1024.0, with / 1024.0, held);
  return 0;
}
