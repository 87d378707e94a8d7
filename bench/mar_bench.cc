// VerifyMAR of a 100 MiB update archive against `openssl dgst -sha512` of the
// same file.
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
  auto cert = installer::ParseMARCert(installer::AsBytes(*der));
  if (!mar || !cert) return 1;
  const std::string file = dir + "/update.mar";
  if (!WriteFileAtomic(file, *mar, 0644)) return 1;

  const std::vector<installer::Certificate> certs = {*cert};
  double ours = bench::medianSeconds(7, [&] {
    if (!installer::VerifyMAR(installer::AsBytes(*mar), certs)) std::exit(1);
  });
  double theirs = bench::medianSeconds(7, [&] { bench::mustRun("openssl dgst -sha512 " + file + " >/dev/null"); });
  bench::printRatio("VerifyMAR (100 MiB)", ours, "openssl dgst -sha512", theirs, 1.15, true);
  std::filesystem::remove_all(dir);
  return 0;
}
