// Installation of a 200 MiB stand-in bundle from the local mirror, as a user
// runs it (`cloistra-diag-test install --force`: listing, bundle, signature,
// verification, unpacking, preference overrides, manifest), against the same
// steps done by hand in sequence: curl for the listing, the bundle and the
// signature, gpgv, tar -xJf. The two sides alternate round by round; the
// median of the per-round ratios is printed, and the launcher's peak RSS
// against the bundle's size.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/installer_bench.h"
#include "core/fsutil.h"
#include "mirror.h"
#include "releasegen/releasegen.h"

using namespace cloistra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// Runs argv to its end; returns (seconds, peak RSS in bytes).
std::pair<double, long> timed(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int st = 0;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "failed: %s\n", args[0].c_str());
    std::exit(1);
  }
  return {secs, ru.ru_maxrss * 1024};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/install_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  fs::permissions(dir, fs::perms(0755));
  const std::string dep = TEST_DEPLOYMENT;

  // The stand-in bundle tree with 200 MiB of program-like files in it.
  const std::string tree = dir + "/tree";
  fs::copy(CLOISTRA_TEST_BUNDLE_DIR, tree, fs::copy_options::recursive);
  const std::size_t total = 200u << 20;
  std::size_t made = 0;
  for (unsigned i = 0; made < total; ++i) {
    std::size_t n = std::min<std::size_t>(total - made, (i % 7 + 1) << 20);
    std::string p = fmt::format("{}/Browser/lib{:03}.so", tree, i);
    if (!WriteFileAtomic(p, bench::bundleLikeBytes(n, i), 0644)) return 1;
    made += n;
  }
  std::size_t treeBytes = 0;
  for (auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) treeBytes += e.file_size();
  }

  auto m = fixtures::Mirror::Start(fixtures::MirrorOptions::Serving(dir + "/docroot"));
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().What().c_str());
    return 1;
  }
  releasegen::ReleaseOptions ro;
  ro.tree = tree;
  ro.deployment = dep;
  ro.docroot = dir + "/docroot";
  ro.baseURL = (*m)->HTTPSURL("");
  std::fprintf(stderr, "generating the release...\n");
  if (auto s = releasegen::WriteRelease(ro); !s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    return 1;
  }
  std::system(("chmod -R a+rX " + dir).c_str());
  const std::string archive = dir + "/docroot/dist/veskbrowser/7.0.1/vesk-browser-linux64-7.0.1_en-US.tar.xz";
  const std::size_t archiveBytes = fs::file_size(archive);
  const std::string listingURL = (*m)->HTTPSURL("/veskbrowser/update_3/release/downloads.json");
  const std::string bundleURL = (*m)->HTTPSURL("/dist/veskbrowser/7.0.1/vesk-browser-linux64-7.0.1_en-US.tar.xz");

  const std::string home = dir + "/home";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("VESK_CONTROL_PORT");
  setenv("SSL_CERT_FILE", fixtures::TestPKI::CA().c_str(), 1);
  const std::string peer = dir + "/peer";
  const std::string ca = fixtures::TestPKI::CA();

  std::vector<double> ratios, ours, theirs;
  long peakRSS = 0;
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(peer);
    fs::create_directories(peer + "/out");
    double t = 0;
    t += timed({"/usr/bin/curl", "-sf", "--cacert", ca, "-o", peer + "/downloads.json", listingURL}).first;
    t += timed({"/usr/bin/curl", "-sf", "--cacert", ca, "-o", peer + "/b.tar.xz", bundleURL}).first;
    t += timed({"/usr/bin/curl", "-sf", "--cacert", ca, "-o", peer + "/b.tar.xz.asc", bundleURL + ".asc"}).first;
    t += timed({"/usr/bin/gpgv", "--quiet", "--keyring", dep + "/bundle-public.gpg", peer + "/b.tar.xz.asc",
                peer + "/b.tar.xz"})
             .first;
    t += timed({"/usr/bin/tar", "-xJf", peer + "/b.tar.xz", "-C", peer + "/out"}).first;
    theirs.push_back(t);

    // Through time(1): a child spawned straight from this process would
    // count this process's own pages in its peak.
    const std::string rssFile = dir + "/rss";
    auto [secs, unused] = timed({"/usr/bin/time", "-f", "%M", "-o", rssFile, CLOISTRA_DIAG_TEST, "install", "--force"});
    (void)unused;
    long rss = std::stol(ReadFile(rssFile).value_or("0")) * 1024;
    ours.push_back(secs);
    peakRSS = std::max(peakRSS, rss);
    ratios.push_back(secs / t);
    std::printf("round %d: install %.3f s, curl+gpgv+tar %.3f s, ratio %.3f, peak RSS %.1f MiB\n", r + 1, secs, t,
                secs / t, rss / 1048576.0);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("bundle: %.1f MiB unpacked, %.1f MiB archive\n", treeBytes / 1048576.0, archiveBytes / 1048576.0);
  std::printf("install / (curl + gpgv + tar -xJf): median of per-round ratios %.3f (goal <= 0.5)\n",
              ratios[ratios.size() / 2]);
  std::printf("peak launcher RSS %.1f MiB = %.2f x unpacked bundle, %.2f x archive (goal <= 1.3 x bundle)\n",
              peakRSS / 1048576.0, double(peakRSS) / treeBytes, double(peakRSS) / archiveBytes);
  m->reset();
  fs::remove_all(dir);
  return 0;
}
