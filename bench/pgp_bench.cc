// OpenPGP verification of a 100 MiB bundle by `cloistra-diag verify-bundle`
// (BundleKeyRing in a process of its own) against `gpgv` with the same key
// and signature.
#include <stdlib.h>

#include <ctime>
#include <filesystem>

#include "bench/installer_bench.h"
#include "core/fsutil.h"
#include "installer/signature.h"
#include "releasegen/releasegen.h"

using namespace cloistra;

int main() {
  char tmpl[] = "/tmp/pgp_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string dep = TEST_DEPLOYMENT;

  auto id = ReadFile(dep + "/signing_key_id");
  auto secret = ReadFile(dep + "/bundle-secret.asc");
  if (!id || !secret) return 1;
  auto pub = ReadFile(dep + "/" + *id + ".asc");
  if (!pub) return 1;
  const std::string bundle = bench::bundleLikeBytes(100 << 20, 2);
  auto sig = releasegen::SignDetached(*secret, *id, bundle);
  auto ring = installer::BundleKeyRing::Load(*pub, *id, std::time(nullptr));
  if (!sig || !ring) return 1;
  const std::string file = dir + "/bundle.tar.xz";
  if (!WriteFileAtomic(file, bundle, 0644) || !WriteFileAtomic(file + ".asc", *sig, 0644)) return 1;

  // Both sides are a process that reads the bundle and its signature from
  // disk.
  bench::compareAlternating(
      "ValidatePGPSignature (100 MiB)", 9,
      {"cloistra-diag verify-bundle",
       [&] {
         bench::mustRun(fmt::format("{} verify-bundle {} {}.asc --keyring {}/{}.asc --key-id {} >/dev/null",
                                    CLOISTRA_DIAG, file, file, dep, *id, *id));
       }},
      {"gpgv",
       [&] {
         bench::mustRun(
             fmt::format("gpgv --quiet --keyring {}/bundle-public.gpg {}.asc {} 2>/dev/null", dep, file, file));
       }},
      1.2);
  std::filesystem::remove_all(dir);
  return 0;
}
