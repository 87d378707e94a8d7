/*
 * Compiles the seccomp filter of a named profile and writes it to a file, using the same
 * installSeccomp call that the run command gives its container.
 */
#include <fcntl.h>

#include <cstdio>

#include "diag/diag.h"
#include "sandbox/seccomp.h"

namespace cloistra::diag {
namespace {

int cmdSeccomp(const std::vector<std::string>& args) {
  // An unknown profile has no policies. It is refused before the open below, which would truncate
  // an existing FILE.
  if (args.size() != 2 || sandbox::ProfilePolicies(args[0]).empty()) {
    std::fprintf(stderr, "usage: cloistra-diag seccomp browser|vesk|vesk-bridges FILE\n");
    return 2;
  }
  int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(args[1].c_str());
    return 1;
  }
  auto st = sandbox::installSeccomp(fd, sandbox::ProfilePolicies(args[0]));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().What().c_str());
    return 1;
  }
  return 0;
}

const Registration reg("seccomp", "seccomp PROFILE FILE  write the compiled filter of browser, vesk or vesk-bridges",
                       cmdSeccomp);

}  // namespace
}  // namespace cloistra::diag
