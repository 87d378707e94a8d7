// The policy parser and compiler: any text gives a policy or an error, never
// a crash, a hang or an unbounded expansion; a parsed policy compiles or
// fails cleanly, and a compiled program decides as its rules do at the edges
// of their comparisons.
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <seccomp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "sandbox/bpf_eval.h"
#include "sandbox/seccomp.h"
#include "sandbox/seccomp_policy.h"

namespace {

using namespace cloistra::sandbox;

// A value near the comparison's edge: the value itself, its neighbours, or
// the value with the lowest bit of the mask flipped.
uint64_t near(const ArgCmp& c, unsigned which) {
  switch (which % 4) {
    case 0: return c.value;
    case 1: return c.value - 1;
    case 2: return c.value + 1;
    default: return c.value ^ (c.mask & (0 - c.mask));
  }
}

void check(const Policy& policy, const std::vector<sock_filter>& prog) {
  for (const Rule& r : policy.rules) {
    if (!r.clauses) continue;
    int nr = seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, r.syscall.c_str());
    std::vector<const ArgCmp*> cmps;
    for (const Clause& clause : *r.clauses) {
      for (const ArgCmp& c : clause) cmps.push_back(&c);
    }
    // Arguments taken from the edges of the comparisons, a few dozen
    // combinations per rule, chosen by a fixed sequence so that a finding
    // replays.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ cmps.size();
    auto rnd = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return unsigned(state >> 33);
    };
    // Each of the first clauses gets a few combinations of its own edges,
    // which satisfy it often; the rest mix the edges of all comparisons.
    size_t targeted = std::min<size_t>(r.clauses->size(), 16);
    for (size_t n = 0; n < 4 * targeted + 32; ++n) {
      uint64_t args[6];
      for (uint64_t& a : args) a = (rnd() & 1) ? 0 : ~uint64_t{0};
      if (n < 4 * targeted) {
        for (const ArgCmp& c : (*r.clauses)[n / 4]) args[c.arg] = near(c, rnd());
      } else {
        for (int k = 0; k < 6; ++k) {
          const ArgCmp& c = *cmps[rnd() % cmps.size()];
          args[c.arg] = near(c, rnd());
        }
      }
      seccomp_data d{};
      d.nr = nr;
      d.arch = AUDIT_ARCH_X86_64;
      for (int i = 0; i < 6; ++i) d.args[i] = args[i];
      auto got = EvalBpf(prog, d);
      bool want = RuleAdmits(r, args);
      if (!got || (*got == SECCOMP_RET_ALLOW) != want) {
        std::fprintf(stderr, "%s: the program %s %s(%#llx, %#llx, %#llx, %#llx, %#llx, %#llx)\n", r.where.c_str(),
                     !got ? "breaks on" : want ? "refuses" : "allows", r.syscall.c_str(),
                     (unsigned long long)args[0], (unsigned long long)args[1], (unsigned long long)args[2],
                     (unsigned long long)args[3], (unsigned long long)args[4], (unsigned long long)args[5]);
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const PolicySource src[] = {{"fuzz.seccomp", text}};
  auto policy = ParsePolicy(src);
  if (!policy || policy->rules.size() >= 64) return 0;
  auto prog = CompilePolicy(*policy);
  if (prog) check(*policy, *prog);
  return 0;
}
