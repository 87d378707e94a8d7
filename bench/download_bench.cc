// A 200 MiB in-memory download from the local nginx mirror over pinned HTTPS
// with the launcher's client, against `curl -o /dev/null` of the same URL,
// directly and through the test daemon's SOCKS socket (the daemon in a
// process of its own, curl and the client both speaking SOCKS5 to it). The
// four transfers alternate round by round; each round gives one ratio per
// path. A transfer is timed from the start of the request to the end of the
// body; Download's final one-second tick is not part of it. curl's wall time
// also holds its start as a process, so the ratio against curl's own count
// of its transfer is printed as well.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "download/client.h"
#include "mirror.h"
#include "socks5/dialer.h"
#include "steal.h"

extern char** environ;

using namespace cloistra;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The test daemon with its network on, its SOCKS socket at DIR/socks.
pid_t startDaemon(const std::string& dir) {
  std::string config = dir + "/veskrc";
  if (!WriteFileAtomic(config,
                       fmt::format("SocksPort unix:{0}/socks\nControlPort unix:{0}/control\n"
                                   "ControlPortWriteToFile {0}/control_port\nDataDirectory {0}/data\n",
                                   dir),
                       0600)) {
    return -1;
  }
  std::vector<std::string> args{VESK_DAEMON_PATH, "-f", config, "--bootstrap-step-ms", "1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/download_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  const size_t size = 200u << 20;
  std::string blob(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t x = i * 0x9E3779B97F4A7C15ull;
    std::memcpy(&blob[i], &x, 8);
  }
  if (!WriteFileAtomic(dir + "/blob.bin", blob, 0644)) return 1;
  blob.clear();
  blob.shrink_to_fit();

  setenv("SSL_CERT_FILE", fixtures::TestPKI::CA().c_str(), 1);
  auto mirror = fixtures::Mirror::Start(fixtures::MirrorOptions::Serving(dir));
  if (!mirror) {
    std::fprintf(stderr, "%s\n", mirror.error().What().c_str());
    return 1;
  }
  const std::string daemonDir = dir + "/daemon";
  if (!MkdirAll(daemonDir, 0700)) return 1;
  pid_t daemon = startDaemon(daemonDir);
  if (daemon < 0) {
    std::fprintf(stderr, "cannot start the test daemon\n");
    return 1;
  }
  const std::string socks = daemonDir + "/socks";
  // Streams work once the simulated bootstrap is through.
  socks5::Dialer probe{"unix", socks};
  const std::string url = (*mirror)->HTTPSURL("/blob.bin");
  const std::string target = url.substr(8, url.find('/', 8) - 8);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!probe.Dial(target) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const download::SocksProxy viaDaemon = download::DaemonSocks("unix", socks);
  const std::string curlCmd = "curl -s -f --cacert " + fixtures::TestPKI::CA() + " -o /dev/null " + url;
  const std::string curlViaCmd = "curl -s -f --cacert " + fixtures::TestPKI::CA() + " --proxy socks5h://localhost" +
                                 socks + " --proxy-user '" + viaDaemon.Username + ":" + viaDaemon.Password +
                                 "' -o /dev/null " + url;
  download::Client direct = download::newHPKPDownloadClient();
  download::Client through = download::newHPKPDownloadClient(viaDaemon);

  // curl's own count of the transfer (from the start of its request to the
  // end of the body, as the client's is timed) goes with each wall time,
  // which also holds curl's start as a process.
  std::vector<double> curlOwn;
  auto curl = [&](const std::string& cmd) {
    auto t0 = Clock::now();
    FILE* p = ::popen((cmd + " -w '%{time_total}'").c_str(), "r");
    double own = 0;
    if (p == nullptr || std::fscanf(p, "%lf", &own) != 1 || ::pclose(p) != 0) {
      std::fprintf(stderr, "curl failed: %s\n", cmd.c_str());
      std::exit(1);
    }
    double wall = seconds(t0);
    curlOwn.push_back(own);
    return wall;
  };
  auto ours = [&](const download::Client& client) {
    auto req = download::NewRequest(url);
    (*req)->Buffer = std::make_shared<std::string>();
    auto t0 = Clock::now();
    auto resp = client.Do(*req);
    double secs = seconds(t0);
    if (!resp->Outcome() || (*req)->Buffer->size() != size) {
      std::fprintf(stderr, "download failed: %s\n", resp->Error ? resp->Error->What().c_str() : "short body");
      std::exit(1);
    }
    return secs;
  };

  std::vector<double> directRatios, daemonRatios, ownDirect, ownDaemon;
  bench::StealMeter steal;
  for (int round = 0; round < 11; ++round) {
    // Within each pair, which goes first turns round by round.
    double c, o, cv, ov;
    if (round % 2 == 0) {
      c = curl(curlCmd), o = ours(direct), cv = curl(curlViaCmd), ov = ours(through);
    } else {
      o = ours(direct), c = curl(curlCmd), ov = ours(through), cv = curl(curlViaCmd);
    }
    directRatios.push_back(c / o);
    daemonRatios.push_back(cv / ov);
    const double ownC = curlOwn[curlOwn.size() - 2], ownCv = curlOwn.back();
    ownDirect.push_back(ownC / o);
    ownDaemon.push_back(ownCv / ov);
    std::printf("round %d: direct client %.0f MiB/s, curl %.0f MiB/s (%.2f; by curl's own clock %.0f MiB/s, %.2f); "
                "through the daemon client %.0f MiB/s, curl %.0f MiB/s (%.2f; by curl's own clock %.0f MiB/s, %.2f)\n",
                round + 1, 200 / o, 200 / c, directRatios.back(), 200 / ownC, ownDirect.back(), 200 / ov, 200 / cv,
                daemonRatios.back(), 200 / ownCv, ownDaemon.back());
  }
  std::printf("200 MiB over pinned HTTPS, median throughput ratio client/curl: directly %.2f, through the daemon "
              "%.2f (target >= 0.95)\n",
              median(directRatios), median(daemonRatios));
  std::printf("the same against curl's own count of its transfer, without its start as a process: directly %.2f, "
              "through the daemon %.2f\n",
              median(ownDirect), median(ownDaemon));
  steal.Print("the downloads");
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  mirror->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
