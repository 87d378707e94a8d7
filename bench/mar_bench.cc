// `cloistra-diag verify-mar` (VerifyMAR in a process of its own) of a 100 MiB
// update archive against `openssl dgst -sha512` of the same file.
#include <stdlib.h>

#include <filesystem>

#include "bench/installer_bench.h"
#include "core/fsutil.h"
#include "installer/signature.h"
#include "releasegen/releasegen.h"

using namespace cloistra;

int main() {
  char tmpl[] = "/tmp/mar_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string dep = TEST_DEPLOYMENT;

  auto key = ReadFile(dep + "/release_primary.key.pem");
  auto der = ReadFile(dep + "/release_primary.der");
  if (!key || !der) return 1;
  auto mar = releasegen::WriteMAR({{"Browser/libxul.so", bench::bundleLikeBytes(100 << 20, 1), 0755}}, {*key},
                                  "release", "7.0.1");
  if (!mar || !installer::ParseMARCert(installer::AsBytes(*der))) return 1;
  const std::string file = dir + "/update.mar";
  if (!WriteFileAtomic(file, *mar, 0644)) return 1;

  // Both sides are a process that reads the archive from disk.
  const std::string certFile = dep + "/release_primary.der";
  bench::compareAlternating(
      "VerifyMAR (100 MiB)", 9,
      {"cloistra-diag verify-mar",
       [&] { bench::mustRun(fmt::format("{} verify-mar {} --cert {} >/dev/null", CLOISTRA_DIAG, file, certFile)); }},
      {"openssl dgst -sha512", [&] { bench::mustRun("openssl dgst -sha512 " + file + " >/dev/null"); }}, 1.15);
  std::filesystem::remove_all(dir);
  return 0;
}
