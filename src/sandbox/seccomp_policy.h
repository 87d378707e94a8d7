// The rule language of the system-call filter policies, parsed into a plan
// that the compiler (seccomp.h) turns into a BPF program.
//
// A policy file holds constant definitions and rules, one rule per call:
//
//   # comment to the end of the line
//   const PROT_READ = 1
//   const RW = PROT_READ | 2
//   allow close
//   allow mprotect if arg2 == PROT_READ || arg2 == 0
//   allow accept4  if arg3.lo & 0xFFF7F7FF == 0 && arg3.hi == 0
//
// `argN` (N = 0..5) is the whole 64-bit argument, `argN.lo` / `argN.hi` its
// low / high 32 bits. A comparison is `operand OP value` with OP one of
// == != < <= > >=; the operand may be masked with `& value`. Values are
// numbers (decimal, 0x hex, 0o octal) or constants combined with | and &.
// Bitwise operators bind more tightly than comparisons, && more tightly than
// ||, and parentheses group conditions. Line ends carry no meaning: a rule
// may continue on the next line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cloistra::sandbox {

// One policy text and the name that error messages use for it.
struct PolicySource {
  std::string name;
  std::string_view text;
};

enum class CmpOp { kEq, kNe, kLt, kLe, kGt, kGe };

// (arg & mask) OP value over the whole 64-bit argument; half-argument
// comparisons come out as masked equalities.
struct ArgCmp {
  unsigned arg = 0;
  CmpOp op = CmpOp::kEq;
  uint64_t mask = ~uint64_t{0};
  uint64_t value = 0;
  friend bool operator==(const ArgCmp&, const ArgCmp&) = default;
};

// A conjunction with at most one comparison per argument (equalities on one
// argument are merged), so each clause is one libseccomp rule.
using Clause = std::vector<ArgCmp>;

struct Rule {
  std::string syscall;
  std::string where;  // "file:line", for messages
  // Empty for an unconditional rule; otherwise the call is allowed when any
  // clause holds.
  std::optional<std::vector<Clause>> clauses;
};

struct Policy {
  std::vector<Rule> rules;
};

// Parses and combines the sources in order. Constants are shared by the
// sources of one policy (a redefinition must give the same value); a call
// may have only one rule in the whole combination.
Result<Policy> ParsePolicy(std::span<const PolicySource> sources);

}  // namespace cloistra::sandbox
