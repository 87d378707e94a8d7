#include "sandbox/seccomp.h"

#include <errno.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "data/asset.h"
#include "sandbox/fdio.h"

namespace cloistra::sandbox {
namespace {

struct CtxDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Ctx = std::unique_ptr<void, CtxDeleter>;

scmp_compare toScmp(CmpOp op, bool masked) {
  switch (op) {
    case CmpOp::kEq: return masked ? SCMP_CMP_MASKED_EQ : SCMP_CMP_EQ;
    case CmpOp::kNe: return SCMP_CMP_NE;
    case CmpOp::kLt: return SCMP_CMP_LT;
    case CmpOp::kLe: return SCMP_CMP_LE;
    case CmpOp::kGt: return SCMP_CMP_GT;
    case CmpOp::kGe: return SCMP_CMP_GE;
  }
  return SCMP_CMP_EQ;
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

  for (const Rule& r : policy.rules) {
    int nr = seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, r.syscall.c_str());
    if (nr == __NR_SCMP_ERROR || nr < 0) return Fail(Errorf("{}: unknown system call '{}'", r.where, r.syscall));
    if (!r.clauses) {
      if (int rc = seccomp_rule_add_exact(ctx.get(), SCMP_ACT_ALLOW, nr, 0); rc < 0) {
        return Fail(scmpError(fmt::format("{}: rule for {}", r.where, r.syscall), rc));
      }
      continue;
    }
    for (const Clause& clause : *r.clauses) {
      std::vector<scmp_arg_cmp> cmps;
      for (const ArgCmp& c : clause) {
        bool masked = c.mask != ~uint64_t{0};
        if (c.op == CmpOp::kNe && masked) {
          return Fail(Errorf("{}: a masked != is not supported for {}", r.where, r.syscall));
        }
        cmps.push_back(masked ? scmp_arg_cmp{c.arg, SCMP_CMP_MASKED_EQ, c.mask, c.value}
                              : scmp_arg_cmp{c.arg, toScmp(c.op, false), c.value, 0});
      }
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
  if (prog.size() > kMaxFilterInstructions) {
    return Fail(Errorf("filter program too big: {} bpf instructions (limit = {})", prog.size(), kMaxFilterInstructions));
  }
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

}  // namespace cloistra::sandbox
