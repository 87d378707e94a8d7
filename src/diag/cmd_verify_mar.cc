/*
 * Checks the signatures of an update archive and prints "ok" or the reason it failed. Certificates
 * named on the command line are parsed and used for the check; with none, the installer's own
 * browser check applies.
 */
#include <cstdio>

#include "core/fsutil.h"
#include "diag/diag.h"
#include "installer/signature.h"

namespace cloistra::diag {
namespace {

Status verifyMar(const std::string& file, const std::vector<std::string>& certFiles) {
  std::string mar = TRY(ReadFile(file));
  if (certFiles.empty()) return installer::VerifyVeskBrowserMAR(installer::AsBytes(mar));
  std::vector<installer::Certificate> certs;
  for (const std::string& f : certFiles) {
    std::string der = TRY(ReadFile(f));
    // One unreadable or malformed certificate ends the check with its error; it is not skipped.
    certs.push_back(TRY(installer::ParseMARCert(installer::AsBytes(der))));
  }
  return installer::VerifyMAR(installer::AsBytes(mar), certs);
}

int cmdVerifyMar(const std::vector<std::string>& args) {
  std::vector<std::string> certs;
  // FILE plus flag and value pairs is an odd count: "F --cert a --cert b" is 5. This also
  // guarantees that args[i + 1] exists in the loop.
  bool ok = !args.empty() && args.size() % 2 == 1;
  for (std::size_t i = 1; ok && i < args.size(); i += 2) {
    ok = args[i] == "--cert";
    certs.push_back(args[i + 1]);
  }
  if (!ok) {
    std::fprintf(stderr, "usage: cloistra-diag verify-mar FILE [--cert DER]...\n");
    return 2;
  }
  Status s = verifyMar(args[0], certs);
  if (!s) {
    std::printf("%s\n", s.error().What().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

const Registration reg("verify-mar", "verify-mar FILE [--cert DER]...  check the signatures of an update archive",
                       cmdVerifyMar);

}  // namespace
}  // namespace cloistra::diag
