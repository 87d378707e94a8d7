// System-call filters of the containers: policies embedded as text assets,
// compiled with libseccomp into classic BPF and handed to bwrap as raw
// sock_filter records.
//
// Every program allows what its rules allow, fails every other call and
// every failed condition with ENOSYS (so the C library falls back instead of
// crashing), and kills the whole process for a foreign architecture or an
// x32 call.
#pragma once

#include <linux/filter.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sandbox/seccomp_policy.h"

namespace cloistra::sandbox {

inline constexpr std::string_view kVeskCommonPolicy = "vesk-common-amd64.seccomp";
inline constexpr std::string_view kVeskPolicy = "vesk-amd64.seccomp";
inline constexpr std::string_view kVeskQuennPolicy = "vesk-quenn-amd64.seccomp";
inline constexpr std::string_view kVeskBrowserPolicy = "veskbrowser-amd64.seccomp";

// The kernel refuses to load a longer filter (EINVAL from bwrap at container
// start). The bound on comparisons keeps compiled policies well below it.
inline constexpr size_t kMaxFilterInstructions = BPF_MAXINSNS;

// Whether `r` allows a call with these arguments, as the policy text means
// it: the meaning a compiled program is checked against.
bool RuleAdmits(const Rule& r, const uint64_t (&args)[6]);

// Compiles a parsed policy. Unknown system call names are errors, and so is
// a condition that needs too many filter rules for its call (an ordered or
// != comparison is expanded into up to 64 masked equalities) or too many
// comparisons in all.
Result<std::vector<sock_filter>> CompilePolicy(const Policy& policy);

// Reads the named assets, combines them in order and compiles them.
Result<std::vector<sock_filter>> CompileAssets(std::span<const std::string_view> assetNames);

// The program as the kernel's sock_filter array: 8 little-endian bytes each.
std::string EncodeProgram(std::span<const sock_filter> prog);

// Compiles the named policies and writes the program to `fd`, which is
// closed on every path.
Status installSeccomp(int fd, std::span<const std::string_view> assetNames);

// The daemon's filter: the common policy plus the companion for running
// with ("vesk-quenn") or without ("vesk") the bridge transport helper.
Status installVeskSeccompProfile(int fd, bool useBridges);

// The browser's filter, also used for the updater.
Status installVeskBrowserSeccompProfile(int fd);

// The policy names for a diag or test profile: "browser", "vesk",
// "vesk-bridges"; empty for anything else.
std::vector<std::string_view> ProfilePolicies(std::string_view profile);

}  // namespace cloistra::sandbox
