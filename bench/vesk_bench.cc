// The SOCKS surrogate against the test daemon alone, in one run, with the
// surrogate where it is deployed: in a process of its own (cloistra-diag
// attach in front of the daemon), apart from the clients. Each figure
// alternates the two paths round by round and prints the median of the
// per-round ratios (surrogate / direct throughput):
//  1. bulk relay: 1 GiB from a loopback source through the surrogate and the
//     daemon, against the same transfer through the daemon alone;
//  2. connection set-up: SOCKS handshakes per second with 8 clients in
//     parallel, through the surrogate against directly to the daemon;
//  3. small HTTP requests with curl, one connection each, through the
//     surrogate's socket against the daemon's, to the benchmark's own web
//     server and then to nginx, an independent one (how fast the server
//     answers decides how much of each request the extra hop is);
//  4. 400 relayed connections open at once through the surrogate under the
//     launcher's open-files limit of 1024, with the surrogate's memory per
//     open relayed connection.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "mirror.h"
#include "net/listener.h"
#include "net/socket.h"
#include "socks5/dialer.h"
#include "steal.h"

extern char** environ;

namespace {

using namespace cloistra;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kBulk = std::size_t{1} << 30;
constexpr int kHeld = 400;
constexpr int kBulkRounds = 15;
constexpr int kRounds = 11;
constexpr int kCurlRequests = 300;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vesk_bench: %s\n", what.c_str());
  std::exit(1);
}

socks5::Dialer dialer(const std::string& path) {
  return socks5::Dialer{"unix", path, socks5::AuthInfo{"bench", "secret"}, std::chrono::seconds(20)};
}

// Serves `bytes` of zeros to every connection, then closes it.
std::unique_ptr<net::Listener> source(std::size_t bytes) {
  auto l = net::Listener::Tcp("127.0.0.1:0");
  if (!l) die(l.error().What());
  (*l)->Serve([bytes](UniqueFd c) {
    std::vector<char> buf(1 << 20, 0);
    for (std::size_t left = bytes; left > 0;) {
      std::size_t n = std::min(left, buf.size());
      if (!net::WriteAll(c.get(), std::string_view(buf.data(), n))) return;
      left -= n;
    }
  });
  return std::move(*l);
}

double bulkSeconds(const std::string& socksPath, const std::string& target) {
  auto t0 = std::chrono::steady_clock::now();
  auto s = dialer(socksPath).Dial(target);
  if (!s) die("bulk dial: " + s.error().What());
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(s->get(), buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
  if (got != kBulk) die("bulk: short transfer");
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double handshakesPerSecond(const std::string& socksPath, const std::string& target) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto d = dialer(socksPath);
      while (!stop) {
        auto s = d.Dial(target);
        if (!s) die("handshake: " + s.error().What());
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(done) / Seconds(std::chrono::steady_clock::now() - t0).count();
}

long rssKiB(pid_t pid) {
  auto s = ReadFile(fmt::format("/proc/{}/status", pid));
  if (!s) return 0;
  auto p = s->find("VmRSS:");
  return p == std::string::npos ? 0 : std::atol(s->c_str() + p + 6);
}

// Serves each connection one small HTTP answer and closes it, so every
// request of a client takes a connection of its own.
std::unique_ptr<net::Listener> webServer() {
  auto l = net::Listener::Tcp("127.0.0.1:0");
  if (!l) die(l.error().What());
  (*l)->Serve([](UniqueFd c) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    (void)net::WriteAll(c.get(), "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello, world\n");
  });
  return std::move(*l);
}

pid_t spawn(const std::vector<std::string>& args, int outFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn " + args[0]);
  return pid;
}

// kCurlRequests requests by one curl, each on a new connection through the
// SOCKS socket at `socksPath`.
double curlSeconds(const std::string& socksPath, const std::string& web) {
  auto t0 = std::chrono::steady_clock::now();
  // A server that would keep the connection open closes it when asked.
  pid_t pid = spawn({"curl", "-s", "-S", "--fail", "-H", "Connection: close", "--proxy", "socks5h://localhost" + socksPath,
                     "--proxy-user", "bench:secret", fmt::format("http://{}/[1-{}]", web, kCurlRequests)},
                    -1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("curl failed through " + socksPath);
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

// Runs `direct` and `surrogate` alternately for `rounds` rounds and returns
// each round's ratio of surrogate to direct throughput; `lower` says the
// figures are times, not rates.
template <class F>
std::vector<double> roundRatios(int rounds, bool lower, F measure, std::vector<double>* d, std::vector<double>* sg) {
  std::vector<double> r;
  for (int i = 0; i < rounds; ++i) {
    double a = measure(false), b = measure(true);
    d->push_back(a);
    sg->push_back(b);
    r.push_back(lower ? a / b : b / a);
  }
  return r;
}

// Child mode: hold `n` connections through `socksPath` to a sink of its own,
// say "ok" and wait for standard input to close.
int hold(const std::string& socksPath, int n) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  auto sink = net::Listener::Tcp("127.0.0.1:0");
  if (!sink) die(sink.error().What());
  (*sink)->Serve([](UniqueFd c) {
    char b[256];
    while (::read(c.get(), b, sizeof b) > 0) {
    }
  });
  std::vector<socks5::Socket> held;
  for (int i = 0; i < n; ++i) {
    auto s = dialer(socksPath).Dial((*sink)->Address());
    if (!s) {
      std::printf("failed at %d: %s\n", i, s.error().What().c_str());
      return 1;
    }
    // Something crosses each relay, so every copy loop has run.
    if (!net::WriteAll(s->get(), "x")) return 1;
    held.push_back(std::move(*s));
  }
  std::printf("ok\n");
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::string(argv[1]) == "--hold") return hold(argv[2], std::atoi(argv[3]));
  // Naming figures (bulk, handshake, curl, held) runs only those.
  std::set<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const char* part) { return only.empty() || only.contains(part); };

  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("VESK_CONTROL_PORT");
  if (!MkdirAll(dir + "/run", 0700) || !MkdirAll(dir + "/d", 0700)) die("directories");
  const std::string d = dir + "/d";
  if (!WriteFileAtomic(d + "/veskrc",
                       "SocksPort unix:" + d + "/socks KeepAliveIsolateSOCKSAuth\nControlPort unix:" + d +
                           "/control\nControlPortWriteToFile " + d + "/control_port\nDataDirectory " + d + "/data\n",
                       0600)) {
    die("veskrc");
  }
  pid_t daemon = spawn({VESK_DAEMON_PATH, "-f", d + "/veskrc"}, -1);
  for (int i = 0; i < 500 && !FileExists(d + "/control_port"); ++i) std::this_thread::sleep_for(10ms);

  // The surrogate runs under the launcher's open-files limit.
  rlimit rl{1024, 1024};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1024);
  setrlimit(RLIMIT_NOFILE, &rl);
  int attachOut[2];
  if (::pipe2(attachOut, O_CLOEXEC) != 0) die("pipe");
  pid_t attach = spawn({CLOISTRA_DIAG_PATH, "attach", "unix://" + d + "/control"}, attachOut[1]);
  ::close(attachOut[1]);
  std::string said;
  for (char ch; said.find("\ncontrol: ") == std::string::npos && ::read(attachOut[0], &ch, 1) == 1;) said += ch;
  auto at = said.find("socks: ");
  if (at == std::string::npos) die("cloistra-diag attach said: " + said);
  const std::string surrogate = said.substr(at + 7, said.find('\n', at) - at - 7), direct = d + "/socks";

  auto src = source(kBulk);
  // The daemon may still be bootstrapping: wait until a stream gets through.
  for (int i = 0; i < 500; ++i) {
    if (dialer(direct).Dial(src->Address())) break;
    std::this_thread::sleep_for(20ms);
  }

  std::vector<double> a, b;
  bench::StealMeter steal;
  if (wanted("bulk")) {
  auto bulk = roundRatios(kBulkRounds, true, [&](bool sg) { return bulkSeconds(sg ? surrogate : direct, src->Address()); }, &a, &b);
  std::printf("bulk rounds (GiB/s, direct/surrogate):");
  for (std::size_t i = 0; i < a.size(); ++i) std::printf(" %.2f/%.2f", 1 / a[i], 1 / b[i]);
  std::printf("\nbulk relay 1 GiB: direct %.2f GiB/s, surrogate %.2f GiB/s, median ratio %.2f (want >= 0.95)\n",
              1 / median(a), 1 / median(b), median(bulk));
  steal.Print("the bulk relay");
  }

  auto closer = source(0);
  steal = bench::StealMeter();
  if (wanted("handshake")) {
  a.clear();
  b.clear();
  auto hs = roundRatios(kRounds, false, [&](bool sg) { return handshakesPerSecond(sg ? surrogate : direct, closer->Address()); }, &a, &b);
  std::printf("handshake rounds (/s, direct/surrogate):");
  for (std::size_t i = 0; i < a.size(); ++i) std::printf(" %.0f/%.0f", a[i], b[i]);
  std::printf("\nhandshakes, 8 clients: direct %.0f/s, surrogate %.0f/s, median ratio %.2f (want >= 0.8)\n", median(a),
              median(b), median(hs));
  steal.Print("the handshakes");
  }

  auto web = webServer();
  if (wanted("curl")) {
  // One figure: the requests to the web server at `addr`, alternating.
  auto curlFigure = [&](const std::string& addr, const std::string& server) {
    a.clear();
    b.clear();
    steal = bench::StealMeter();
    auto r = roundRatios(kRounds, true, [&](bool sg) { return curlSeconds(sg ? surrogate : direct, addr); }, &a, &b);
    std::printf("curl rounds to %s (requests/s, direct/surrogate):", server.c_str());
    for (std::size_t i = 0; i < a.size(); ++i) std::printf(" %.0f/%.0f", kCurlRequests / a[i], kCurlRequests / b[i]);
    std::printf("\nsmall HTTP requests with curl to %s, one connection each: direct %.0f/s, surrogate %.0f/s, median "
                "ratio %.2f (want >= 0.85)\n",
                server.c_str(), kCurlRequests / median(a), kCurlRequests / median(b), median(r));
    steal.Print(("the curl requests to " + server).c_str());
  };
  curlFigure(web->Address(), "the benchmark's web server");

  char wwwTmpl[] = "/tmp/vesk-bench-www-XXXXXX";
  if (::mkdtemp(wwwTmpl) == nullptr) die("docroot");
  const std::string www = wwwTmpl;
  ::chmod(www.c_str(), 0755);  // nginx's workers may run as another user
  for (int i = 1; i <= kCurlRequests; ++i) {
    if (!WriteFileAtomic(fmt::format("{}/{}", www, i), "hello, world\n", 0644)) die("docroot");
  }
  auto nginx = fixtures::Mirror::Start(fixtures::MirrorOptions::Serving(www));
  if (!nginx) die(nginx.error().What());
  const std::string base = (*nginx)->HTTPURL("");
  curlFigure("127.0.0.1:" + base.substr(base.rfind(':') + 1), "nginx");
  nginx->reset();
  std::filesystem::remove_all(www);
  }
  auto stop = [&] {
    ::kill(attach, SIGTERM);
    ::waitpid(attach, nullptr, 0);
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
  };
  if (!wanted("held")) {
    stop();
    return 0;
  }

  long before = rssKiB(attach);
  int in[2], out[2];
  // Close-on-exec, so the holder does not keep its own standard input open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t cfa;
  posix_spawn_file_actions_init(&cfa);
  posix_spawn_file_actions_adddup2(&cfa, in[0], 0);
  posix_spawn_file_actions_adddup2(&cfa, out[1], 1);
  std::string n = std::to_string(kHeld);
  const char* cargv[] = {argv[0], "--hold", surrogate.c_str(), n.c_str(), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, argv[0], &cfa, nullptr, const_cast<char**>(cargv), environ) != 0) die("spawn holder");
  ::close(in[0]);
  ::close(out[1]);
  char reply[256] = {};
  ssize_t got = ::read(out[0], reply, sizeof reply - 1);
  long during = rssKiB(attach);
  std::string r = got > 0 ? std::string(reply, static_cast<std::size_t>(got)) : "nothing";
  std::printf("%d relayed connections at once (surrogate's open-files limit %lu): %s", kHeld,
              static_cast<unsigned long>(rl.rlim_cur), r.c_str());
  std::printf("surrogate memory per open relayed connection: %.1f KiB\n", static_cast<double>(during - before) / kHeld);
  ::close(in[1]);
  ::waitpid(child, nullptr, 0);
  stop();
  return r.starts_with("ok") ? 0 : 1;
}
