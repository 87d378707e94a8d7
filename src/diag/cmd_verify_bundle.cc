/*
 * Checks a bundle's detached signature and prints "ok" or the reason it failed. With two arguments
 * the installer's own validation is used; with six, a key ring is loaded from the given file and
 * key ID.
 */
#include <cstdio>
#include <ctime>

#include "core/fsutil.h"
#include "diag/diag.h"
#include "installer/signature.h"

namespace cloistra::diag {
namespace {

int usageVerifyBundle() {
  std::fprintf(stderr, "usage: cloistra-diag verify-bundle BUNDLE SIGNATURE [--keyring FILE --key-id ID]\n");
  return 2;
}

// Relies on cmdVerifyBundle letting through only two or six arguments, so indexes 3 and 5 exist
// past the first return.
Status verifyBundle(const std::vector<std::string>& args) {
  std::string bundle = TRY(ReadFile(args[0]));
  std::string sig = TRY(ReadFile(args[1]));
  if (args.size() == 2) return installer::ValidatePGPSignature(installer::AsBytes(bundle), sig);
  std::string keys = TRY(ReadFile(args[3]));
  auto ring = TRY(installer::BundleKeyRing::Load(keys, args[5], std::time(nullptr)));
  return ring.Verify(installer::AsBytes(bundle), sig);
}

int cmdVerifyBundle(const std::vector<std::string>& args) {
  // The order is fixed: --key-id before --keyring gives the usage.
  bool explicitRing = args.size() == 6 && args[2] == "--keyring" && args[4] == "--key-id";
  if (args.size() != 2 && !explicitRing) return usageVerifyBundle();
  Status s = verifyBundle(args);
  if (!s) {
    // The reason goes to stdout, where "ok" would be.
    std::printf("%s\n", s.error().What().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

const Registration reg("verify-bundle",
                       "verify-bundle BUNDLE SIGNATURE [--keyring FILE --key-id ID]  check a bundle's OpenPGP signature",
                       cmdVerifyBundle);

}  // namespace
}  // namespace cloistra::diag
