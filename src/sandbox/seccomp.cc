#include "sandbox/seccomp.h"

#include <errno.h>
#include <linux/audit.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <mutex>

#include "data/asset.h"
#include "sandbox/bpf_eval.h"
#include "sandbox/fdio.h"

namespace cloistra::sandbox {
namespace {

struct CtxDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Ctx = std::unique_ptr<void, CtxDeleter>;

// libseccomp 2.5.4 handles only equalities soundly. Two rules that share an
// ordered or != comparison and then go on differently make its rule merging
// loop for ever (arg1 >= 1 && arg2 == 0, then arg1 >= 1 && arg4 == 1), and
// mixes of them compile to programs that allow what no rule allows. So every
// comparison reaches it as masked equalities: each admits the values that
// agree with `value` on the bits of `mask`, and their union is exactly what
// the comparison admits.
struct MaskedEq {
  uint64_t mask = 0;
  uint64_t value = 0;
};

// The bits above bit b.
constexpr uint64_t above(unsigned b) { return b >= 63 ? 0 : ~uint64_t{0} << (b + 1); }

// x >= k, as the values equal to k down to its lowest set bit and, for each
// clear bit of k above that, the values that agree with k above the bit and
// have it set.
void coverAtLeast(uint64_t k, std::vector<MaskedEq>& out) {
  if (k == 0) {
    out.push_back({0, 0});
    return;
  }
  unsigned low = unsigned(std::countr_zero(k));
  out.push_back({~uint64_t{0} << low, k});
  for (unsigned b = low + 1; b < 64; ++b) {
    if (!(k >> b & 1)) out.push_back({~uint64_t{0} << b, (k & above(b)) | uint64_t{1} << b});
  }
}

// x < k: for each set bit of k, the values that agree with k above it and
// have it clear.
void coverBelow(uint64_t k, std::vector<MaskedEq>& out) {
  for (unsigned b = 0; b < 64; ++b) {
    if (k >> b & 1) out.push_back({~uint64_t{0} << b, k & above(b)});
  }
}

// The masked equalities that together admit exactly what `c` admits: none
// when it never holds, one with an empty mask when it always does.
std::vector<MaskedEq> cover(const ArgCmp& c) {
  constexpr uint64_t kMax = ~uint64_t{0};
  std::vector<MaskedEq> out;
  switch (c.op) {
    case CmpOp::kEq:
      out.push_back({c.mask, c.value & c.mask});
      break;
    case CmpOp::kNe:
      if ((c.value & ~c.mask) != 0) {
        out.push_back({0, 0});
        break;
      }
      // Agrees with the value on the mask's bits above b, differs at b.
      for (unsigned b = 0; b < 64; ++b) {
        if (!(c.mask >> b & 1)) continue;
        uint64_t m = c.mask & (~uint64_t{0} << b);
        out.push_back({m, (c.value & m) ^ uint64_t{1} << b});
      }
      break;
    case CmpOp::kGe: coverAtLeast(c.value, out); break;
    case CmpOp::kGt:
      if (c.value != kMax) coverAtLeast(c.value + 1, out);
      break;
    case CmpOp::kLt: coverBelow(c.value, out); break;
    case CmpOp::kLe:
      if (c.value == kMax) {
        out.push_back({0, 0});
      } else {
        coverBelow(c.value + 1, out);
      }
      break;
  }
  return out;
}

// libseccomp's merging work grows steeply with the rules of one call once
// they overlap on an argument: two ranges of one argument expanded into 63
// and 62 rules take it a second, 49 and 48 a twentieth of that. A condition
// that needs more than this is refused; it still admits one full range or
// != alone, or a few narrow ranges in combination.
constexpr size_t kMaxRulesPerCall = 64;
// Exporting the program takes time growing with the cube of its size (0.1 s
// for 512 comparisons in all, a second for 1024), so the whole policy is
// bounded too; the built-in ones need about 200.
constexpr size_t kMaxComparisons = 512;

// A conditional rule as libseccomp rules: each clause becomes one rule per
// combination of its comparisons' masked equalities. A single rule without
// comparisons allows the call outright; no rules allow nothing.
Result<std::vector<std::vector<scmp_arg_cmp>>> lowerRule(const Rule& r) {
  std::vector<std::vector<scmp_arg_cmp>> out;
  for (const Clause& clause : *r.clauses) {
    std::vector<std::pair<unsigned, std::vector<MaskedEq>>> parts;
    size_t combos = 1;
    bool never = false;
    for (const ArgCmp& c : clause) {
      std::vector<MaskedEq> alts = cover(c);
      if (alts.empty()) {
        never = true;
        break;
      }
      if (alts.size() == 1 && alts[0].mask == 0) continue;
      // At most 64 per argument and six arguments: no overflow.
      combos *= alts.size();
      parts.emplace_back(c.arg, std::move(alts));
    }
    if (never) continue;
    if (parts.empty()) return std::vector<std::vector<scmp_arg_cmp>>(1);
    if (combos > kMaxRulesPerCall - out.size()) {
      return Fail(Errorf("{}: the condition for {} needs too many filter rules (more than {}; a != or ordered "
                         "comparison takes up to 64)",
                         r.where, r.syscall, kMaxRulesPerCall));
    }
    std::vector<size_t> pick(parts.size(), 0);
    for (size_t n = 0; n < combos; ++n) {
      std::vector<scmp_arg_cmp> cmps;
      for (size_t i = 0; i < parts.size(); ++i) {
        const MaskedEq& m = parts[i].second[pick[i]];
        cmps.push_back(m.mask == ~uint64_t{0} ? scmp_arg_cmp{parts[i].first, SCMP_CMP_EQ, m.value, 0}
                                              : scmp_arg_cmp{parts[i].first, SCMP_CMP_MASKED_EQ, m.mask, m.value});
      }
      out.push_back(std::move(cmps));
      for (size_t i = 0; i < parts.size() && ++pick[i] == parts[i].second.size(); ++i) pick[i] = 0;
    }
  }
  // libseccomp's merging slows down exponentially when a rule tests
  // arguments below those of the rules added before it: 62 rules on arg5 and
  // then one on arg0, arg1 and arg2 take it 13 s, the other way round 6 ms.
  // So the rules reach it ordered by the arguments they test, lowest first.
  auto args = [](const std::vector<scmp_arg_cmp>& cmps) {
    std::array<unsigned, 6> a;
    a.fill(6);
    for (size_t i = 0; i < cmps.size() && i < a.size(); ++i) a[i] = cmps[i].arg;
    std::sort(a.begin(), a.end());
    return a;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& x, const auto& y) { return args(x) < args(y); });
  return out;
}

bool holds(const ArgCmp& c, uint64_t arg) {
  uint64_t x = arg & c.mask;
  switch (c.op) {
    case CmpOp::kEq: return x == c.value;
    case CmpOp::kNe: return x != c.value;
    case CmpOp::kLt: return x < c.value;
    case CmpOp::kLe: return x <= c.value;
    case CmpOp::kGt: return x > c.value;
    case CmpOp::kGe: return x >= c.value;
  }
  return false;
}


// libseccomp 2.5.4 also merges one call's argument checks into another's
// when their rules share equalities: with futex allowed on arg1 == 0,
// arg1 == 128 or arg2 == 1, mprotect allowed on arg1 == 0 or arg1 == 41 &&
// arg2 == 26 lets mprotect(0, 41, 0) through. So every program is checked
// against its rules before it is used: each call at the combinations of the
// values at and around its comparisons' constants (a fixed sample of them
// past this many), and a disagreement is an error naming the rule.
constexpr size_t kChecksPerRule = 256;

Status verify(const Policy& policy, std::span<const sock_filter> prog, std::span<const int> numbers) {
  for (size_t k = 0; k < policy.rules.size(); ++k) {
    const Rule& r = policy.rules[k];
    std::vector<uint64_t> values[6];
    for (auto& v : values) v = {0};
    if (r.clauses) {
      for (const Clause& clause : *r.clauses) {
        for (const ArgCmp& c : clause) {
          for (uint64_t v : {c.value - 1, c.value, c.value + 1, c.value ^ (uint64_t{1} << 32), ~c.value,
                             c.value ^ (c.mask & (0 - c.mask)), ~uint64_t{0}}) {
            values[c.arg].push_back(v);
          }
        }
      }
    }
    size_t combos = 1;
    for (auto& v : values) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      combos = std::min(combos * v.size(), kChecksPerRule + 1);
    }
    size_t pick[6] = {};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t n = 0; n < std::min(combos, kChecksPerRule); ++n) {
      if (combos > kChecksPerRule) {
        for (int i = 0; i < 6; ++i) {
          state = state * 6364136223846793005ull + 1442695040888963407ull;
          pick[i] = size_t(state >> 33) % values[i].size();
        }
      }
      uint64_t args[6];
      seccomp_data d{};
      d.nr = numbers[k];
      d.arch = AUDIT_ARCH_X86_64;
      for (int i = 0; i < 6; ++i) d.args[i] = args[i] = values[i][pick[i]];
      auto got = EvalBpf(prog, d);
      bool want = RuleAdmits(r, args);
      if (!got || (*got == SECCOMP_RET_ALLOW) != want) {
        return Fail(Errorf("{}: libseccomp compiled the rule for {} wrongly: it {} {}({:#x}, {:#x}, {:#x}, {:#x}, "
                           "{:#x}, {:#x})",
                           r.where, r.syscall, !got ? "breaks on" : want ? "refuses" : "allows", r.syscall, args[0],
                           args[1], args[2], args[3], args[4], args[5]));
      }
      if (combos <= kChecksPerRule) {
        for (int i = 0; i < 6 && ++pick[i] == values[i].size(); ++i) pick[i] = 0;
      }
    }
  }
  return {};
}

Error scmpError(std::string_view what, int rc) { return ErrnoError(fmt::format("seccomp: {}", what), -rc); }

}  // namespace

Result<std::vector<sock_filter>> CompilePolicy(const Policy& policy) {
  Ctx ctx(seccomp_init(SCMP_ACT_ERRNO(ENOSYS)));
  if (!ctx) return Fail(Error("seccomp: cannot create a filter context"));
  // The filter is for x86-64 whatever libseccomp thinks the native
  // architecture is; everything else (i386 entry, x32) must die.
  if (seccomp_arch_native() != SCMP_ARCH_X86_64) {
    if (int rc = seccomp_arch_add(ctx.get(), SCMP_ARCH_X86_64); rc < 0) return Fail(scmpError("arch", rc));
    if (int rc = seccomp_arch_remove(ctx.get(), SCMP_ARCH_NATIVE); rc < 0) return Fail(scmpError("arch", rc));
  }
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0) {
    return Fail(scmpError("bad-arch action", rc));
  }
  // bwrap sets no_new_privs itself; the program is exported, not loaded.
  seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0);
  // The binary-tree layout (SCMP_FLTATR_CTL_OPTIMIZE 2) stays off: with
  // libseccomp 2.5.4 it lets prctl(PR_SET_DUMPABLE, 1) through the daemon's
  // "arg0 == 4 && arg1 == 0 || arg0 == 1" rule.

  size_t comparisons = 0;
  auto count = [&](const Rule& r, size_t n) -> Status {
    comparisons += std::max<size_t>(n, 1);
    if (comparisons > kMaxComparisons) {
      return Fail(Errorf("{}: the policy needs too many filter comparisons (more than {}) with the rule for {}",
                         r.where, kMaxComparisons, r.syscall));
    }
    return {};
  };
  std::vector<int> numbers;
  for (const Rule& r : policy.rules) {
    int nr = seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, r.syscall.c_str());
    if (nr == __NR_SCMP_ERROR || nr < 0) return Fail(Errorf("{}: unknown system call '{}'", r.where, r.syscall));
    numbers.push_back(nr);
    if (!r.clauses) {
      TRY(count(r, 1));
      if (int rc = seccomp_rule_add_exact(ctx.get(), SCMP_ACT_ALLOW, nr, 0); rc < 0) {
        return Fail(scmpError(fmt::format("{}: rule for {}", r.where, r.syscall), rc));
      }
      continue;
    }
    auto rules = TRY(lowerRule(r));
    for (const std::vector<scmp_arg_cmp>& cmps : rules) TRY(count(r, cmps.size()));
    for (const std::vector<scmp_arg_cmp>& cmps : rules) {
      if (int rc = seccomp_rule_add_exact_array(ctx.get(), SCMP_ACT_ALLOW, nr, unsigned(cmps.size()), cmps.data());
          rc < 0) {
        return Fail(scmpError(fmt::format("{}: rule for {}", r.where, r.syscall), rc));
      }
    }
  }

  // libseccomp 2.5 exports only to a descriptor; an anonymous memory file
  // keeps the program off the file system.
  UniqueFd mem(memfd_create("cloistra-seccomp", MFD_CLOEXEC));
  if (!mem) return Fail(ErrnoError("seccomp: memfd_create"));
  if (int rc = seccomp_export_bpf(ctx.get(), mem.get()); rc < 0) return Fail(scmpError("export", rc));
  off_t size = lseek(mem.get(), 0, SEEK_END);
  if (size < 0) return Fail(ErrnoError("seccomp: lseek"));
  if (size % sizeof(sock_filter) != 0) return Fail(Errorf("seccomp: exported program of {} bytes", size));
  std::vector<sock_filter> prog(size_t(size) / sizeof(sock_filter));
  if (pread(mem.get(), prog.data(), size_t(size), 0) != size) return Fail(ErrnoError("seccomp: reading program"));
  if (prog.size() > kMaxFilterInstructions) {
    return Fail(Errorf("filter program too big: {} bpf instructions (limit = {})", prog.size(), kMaxFilterInstructions));
  }
  TRY(verify(policy, prog, numbers));
  return prog;
}

Result<std::vector<sock_filter>> CompileAssets(std::span<const std::string_view> assetNames) {
  std::vector<std::string> texts;
  texts.reserve(assetNames.size());
  std::vector<PolicySource> sources;
  for (std::string_view name : assetNames) {
    texts.push_back(TRY(data::Asset(name)));
    sources.push_back({std::string(name), texts.back()});
  }
  return CompilePolicy(TRY(ParsePolicy(sources)));
}

std::string EncodeProgram(std::span<const sock_filter> prog) {
  std::string out;
  out.reserve(prog.size() * 8);
  for (const sock_filter& f : prog) {
    out.push_back(char(f.code & 0xff));
    out.push_back(char(f.code >> 8));
    out.push_back(char(f.jt));
    out.push_back(char(f.jf));
    for (int i = 0; i < 4; ++i) out.push_back(char((f.k >> (8 * i)) & 0xff));
  }
  return out;
}

namespace {

// The embedded policies never change while the program runs, so each
// combination is compiled once; every container start after the first
// only writes the program.
Result<std::string> compiledProgram(std::span<const std::string_view> assetNames) {
  static std::mutex mu;
  static std::map<std::vector<std::string>, std::string> programs;
  std::vector<std::string> key(assetNames.begin(), assetNames.end());
  {
    std::lock_guard l(mu);
    if (auto it = programs.find(key); it != programs.end()) return it->second;
  }
  auto prog = TRY(CompileAssets(assetNames));
  std::string encoded = EncodeProgram(prog);
  std::lock_guard l(mu);
  programs.emplace(std::move(key), encoded);
  return encoded;
}

}  // namespace

Status installSeccomp(int fd, std::span<const std::string_view> assetNames) {
  UniqueFd owned(fd);
  if (assetNames.empty()) return Fail(Error("installSeccomp() called with no rules"));
  std::string program = TRY(compiledProgram(assetNames));
  TRY(WriteAll(owned.get(), program));
  return owned.Close();
}

Status installVeskSeccompProfile(int fd, bool useBridges) {
  const std::string_view names[] = {kVeskCommonPolicy, useBridges ? kVeskQuennPolicy : kVeskPolicy};
  return installSeccomp(fd, names);
}

Status installVeskBrowserSeccompProfile(int fd) {
  const std::string_view names[] = {kVeskBrowserPolicy};
  return installSeccomp(fd, names);
}

std::vector<std::string_view> ProfilePolicies(std::string_view profile) {
  if (profile == "browser") return {kVeskBrowserPolicy};
  if (profile == "vesk") return {kVeskCommonPolicy, kVeskPolicy};
  if (profile == "vesk-bridges") return {kVeskCommonPolicy, kVeskQuennPolicy};
  return {};
}

bool RuleAdmits(const Rule& r, const uint64_t (&args)[6]) {
  if (!r.clauses) return true;
  for (const Clause& clause : *r.clauses) {
    bool all = true;
    for (const ArgCmp& c : clause) all = all && holds(c, args[c.arg]);
    if (all) return true;
  }
  return false;
}

}  // namespace cloistra::sandbox
