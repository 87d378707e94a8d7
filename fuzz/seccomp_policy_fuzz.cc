// The policy parser: any text gives a policy or an error, never a crash or
// an unbounded expansion; a parsed policy compiles or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sandbox/seccomp.h"
#include "sandbox/seccomp_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const cloistra::sandbox::PolicySource src[] = {{"fuzz.seccomp", text}};
  auto policy = cloistra::sandbox::ParsePolicy(src);
  if (policy && policy->rules.size() < 64) (void)cloistra::sandbox::CompilePolicy(*policy);
  return 0;
}
