// A 200 MiB in-memory download from the local nginx mirror over pinned HTTPS
// with the launcher's client, against `curl -o /dev/null` of the same URL.
// The transfer is timed from the start of the request to the end of the
// body; Download's final one-second tick is not part of it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/fsutil.h"
#include "download/client.h"
#include "mirror.h"

using namespace cloistra;
using Clock = std::chrono::steady_clock;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  const std::string url = (*mirror)->HTTPSURL("/blob.bin");
  const std::string curlCmd = "curl -s -f --cacert " + fixtures::TestPKI::CA() + " -o /dev/null " + url;
  download::Client client = download::newHPKPDownloadClient();

  std::vector<double> ours, theirs;
  for (int run = 0; run < 7; ++run) {
    auto t0 = Clock::now();
    if (std::system(curlCmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

    auto req = download::NewRequest(url);
    (*req)->Buffer = std::make_shared<std::string>();
    t0 = Clock::now();
    auto resp = client.Do(*req);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!resp->Outcome() || (*req)->Buffer->size() != size) {
      std::fprintf(stderr, "download failed: %s\n", resp->Error ? resp->Error->What().c_str() : "short body");
      return 1;
    }
    ours.push_back(secs);
  }
  double o50 = median(ours), t50 = median(theirs);
  std::printf("200 MiB over pinned HTTPS: client %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", o50, 200 / o50,
              t50, 200 / t50);
  std::printf("throughput ratio (client / curl): %.2f (goal >= 0.9)\n", t50 / o50);
  mirror->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
