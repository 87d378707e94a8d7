/*
 * Checks compiled filters in three ways: run in user space by EvalBpf against verdicts written out
 * by hand, compared with the parsed rules over many argument values, and loaded into the kernel in
 * a forked child. Programs of the built-in profiles come from a cache that compiles each on first
 * use. Policies that may take libseccomp long are compiled in a child that is killed at a deadline
 * and sends its result through a pipe. Further tests cover who closes the descriptor, the byte
 * layout, and the limits at which a policy is refused.
 */
#include "sandbox/seccomp.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/asset.h"
#include "sandbox/bpf_eval.h"
#include "sandbox/fdio.h"

namespace cloistra::sandbox {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
// The errno sits in the low 16 bits of the return value, so comparing whole values checks the
// error number as well as the action.
constexpr uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

// Compiles a profile once and keeps it for the whole run; map entries do not move, so the
// references stay valid. A failed compilation is reported only to the test that asks first and
// leaves an empty program behind, which later callers receive without a message.
const std::vector<sock_filter>& program(std::string_view profile) {
  static std::map<std::string, std::vector<sock_filter>, std::less<>> cache;
  auto it = cache.find(profile);
  if (it == cache.end()) {
    auto names = ProfilePolicies(profile);
    auto prog = CompileAssets(names);
    if (!prog) ADD_FAILURE() << prog.error().What();
    it = cache.emplace(std::string(profile), prog ? *prog : std::vector<sock_filter>{}).first;
  }
  return it->second;
}

// Arguments not given are 0, which matters for rules that test them: call(SYS_prctl, {15}) stands
// for 15 followed by five zeros. More than six would overrun the array.
seccomp_data call(int nr, std::initializer_list<uint64_t> args = {}, uint32_t arch = AUDIT_ARCH_X86_64) {
  seccomp_data d{};
  d.nr = nr;
  d.arch = arch;
  size_t i = 0;
  for (uint64_t a : args) d.args[i++] = a;
  return d;
}

struct EvalCase {
  const char* name;
  const char* profile;
  seccomp_data data;
  uint32_t want;
};

class CompiledFilter : public ::testing::TestWithParam<EvalCase> {};

TEST_P(CompiledFilter, Decides) {
  auto r = EvalBpf(program(GetParam().profile), GetParam().data);
  ASSERT_TRUE(r.has_value()) << "broken program";
  EXPECT_EQ(*r, GetParam().want) << std::hex << "got 0x" << *r;
}

// SOCK_NONBLOCK (0x800) and SOCK_CLOEXEC (0x80000) together, flags that may be or-ed into a socket
// type.
constexpr uint64_t SOCK_NB_CX = 0x80800;

// Refused calls of the native architecture expect ENOSYS; only the last two cases expect the kill.
// X32Read carries the native architecture value and differs from an ordinary read in bit 30 of the
// number, so the number itself must be tested. The futex cases 6 and 134 = 6 | 128 show that the
// 128 bit does not let a refused operation through.
INSTANTIATE_TEST_SUITE_P(
    Browser, CompiledFilter,
    ::testing::Values(
        EvalCase{"UnixSocket", "browser", call(SYS_socket, {AF_UNIX, SOCK_STREAM | SOCK_NB_CX, 0}), kAllow},
        EvalCase{"InetSocket", "browser", call(SYS_socket, {AF_INET, SOCK_STREAM, 6}), kEnosys},
        EvalCase{"Inet6Socket", "browser", call(SYS_socket, {AF_INET6, SOCK_DGRAM, 0}), kEnosys},
        EvalCase{"IoctlFionread", "browser", call(SYS_ioctl, {0, 0x541b}), kAllow},
        EvalCase{"IoctlTiocsti", "browser", call(SYS_ioctl, {0, 0x5412}), kEnosys},
        EvalCase{"IoctlTiocspgrp", "browser", call(SYS_ioctl, {0, 0x5410}), kEnosys},
        EvalCase{"FutexWaitPrivate", "browser", call(SYS_futex, {0, 128}), kAllow},
        EvalCase{"FutexLockPi", "browser", call(SYS_futex, {0, 6}), kEnosys},
        EvalCase{"FutexLockPiPrivate", "browser", call(SYS_futex, {0, 134}), kEnosys},
        EvalCase{"FutexRequeue", "browser", call(SYS_futex, {0, 3}), kEnosys},
        EvalCase{"PrctlSetName", "browser", call(SYS_prctl, {15}), kAllow},
        EvalCase{"PrctlSetDumpable", "browser", call(SYS_prctl, {4, 0}), kEnosys},
        EvalCase{"MadviseDontneed", "browser", call(SYS_madvise, {0, 0, 4}), kAllow},
        EvalCase{"MadviseDontfork", "browser", call(SYS_madvise, {0, 0, 10}), kEnosys},
        EvalCase{"Read", "browser", call(SYS_read, {1, 2, 3}), kAllow},
        EvalCase{"Mknod", "browser", call(SYS_mknod), kEnosys},
        EvalCase{"Ptrace", "browser", call(SYS_ptrace), kEnosys},
        EvalCase{"Mount", "browser", call(SYS_mount), kEnosys},
        EvalCase{"Quotactl", "browser", call(SYS_quotactl), kEnosys},
        EvalCase{"Vfork", "browser", call(SYS_vfork), kEnosys},
        EvalCase{"MemfdCreate", "browser", call(SYS_memfd_create), kEnosys},
        EvalCase{"Personality", "browser", call(SYS_personality), kEnosys},
        EvalCase{"Mlock", "browser", call(SYS_mlock), kEnosys},
        EvalCase{"Clone3", "browser", call(SYS_clone3), kEnosys},
        EvalCase{"X32Read", "browser", call(0x40000000 | SYS_read), kKill},
        EvalCase{"I386Entry", "browser", call(20, {}, AUDIT_ARCH_I386), kKill}),
    [](const auto& info) { return std::string(info.param.name); });

// Neighbouring cases often change one value to mark where a rule ends: dumpable 0 passes and 1
// fails, flock 6 passes and 2 fails. Others put the same call to both profiles, such as dup2 and
// futex 0, which must pass only with bridges. The cases with 1 << 32 show whether a rule looks at
// the whole argument or only at its low half. 022 and 077 are octal.
INSTANTIATE_TEST_SUITE_P(
    Daemon, CompiledFilter,
    ::testing::Values(
        EvalCase{"TcpNonblockCloexec", "vesk", call(SYS_socket, {AF_INET, SOCK_STREAM | SOCK_NB_CX, 6}), kAllow},
        EvalCase{"TcpNonblockCloexecBridges", "vesk-bridges",
                 call(SYS_socket, {AF_INET, SOCK_STREAM | SOCK_NB_CX, 6}), kAllow},
        // Only the first combination looks at the type's high half.
        EvalCase{"TcpTypeHighHalf", "vesk", call(SYS_socket, {AF_INET, (1ull << 32) | SOCK_STREAM, 6}), kEnosys},
        EvalCase{"IpTypeHighHalf", "vesk", call(SYS_socket, {AF_INET, (1ull << 32) | SOCK_STREAM, 0}), kAllow},
        EvalCase{"Udp6", "vesk", call(SYS_socket, {AF_INET6, SOCK_DGRAM, 17}), kAllow},
        EvalCase{"UnixDgram", "vesk", call(SYS_socket, {AF_UNIX, SOCK_DGRAM | SOCK_NB_CX, 0}), kAllow},
        EvalCase{"UnixWithProtocol", "vesk", call(SYS_socket, {AF_UNIX, SOCK_STREAM, 1}), kEnosys},
        EvalCase{"Netlink", "vesk", call(SYS_socket, {AF_NETLINK, SOCK_RAW, 0}), kEnosys},
        EvalCase{"RawInet", "vesk-bridges", call(SYS_socket, {AF_INET, SOCK_RAW, 6}), kEnosys},
        EvalCase{"Accept4Cloexec", "vesk", call(SYS_accept4, {0, 0, 0, SOCK_CLOEXEC}), kAllow},
        EvalCase{"Accept4OtherBit", "vesk", call(SYS_accept4, {0, 0, 0, 1}), kEnosys},
        EvalCase{"Accept4HighHalf", "vesk", call(SYS_accept4, {0, 0, 0, 1ull << 32}), kEnosys},
        EvalCase{"PollOneTenMs", "vesk", call(SYS_poll, {0, 1, 10}), kAllow},
        EvalCase{"PollForever", "vesk", call(SYS_poll, {0, 1, uint64_t(-1)}), kEnosys},
        EvalCase{"PrctlDumpableOff", "vesk", call(SYS_prctl, {4, 0}), kAllow},
        EvalCase{"PrctlDumpableOn", "vesk", call(SYS_prctl, {4, 1}), kEnosys},
        EvalCase{"PrctlPdeathsig", "vesk", call(SYS_prctl, {1, 9}), kAllow},
        EvalCase{"FlockExNb", "vesk", call(SYS_flock, {0, 6}), kAllow},
        EvalCase{"FlockExBlocking", "vesk", call(SYS_flock, {0, 2}), kEnosys},
        EvalCase{"FcntlSetflNonblock", "vesk", call(SYS_fcntl, {0, 4, 0x802}), kAllow},
        EvalCase{"FcntlSetflAppend", "vesk", call(SYS_fcntl, {0, 4, 0x400}), kEnosys},
        EvalCase{"FcntlSetfdCloexec", "vesk", call(SYS_fcntl, {0, 2, 1}), kAllow},
        EvalCase{"FcntlDupfd", "vesk", call(SYS_fcntl, {0, 0, 1}), kEnosys},
        EvalCase{"UmaskDefault", "vesk", call(SYS_umask, {022}), kAllow},
        EvalCase{"UmaskOther", "vesk", call(SYS_umask, {077}), kEnosys},
        EvalCase{"TimeNull", "vesk", call(SYS_time, {0}), kAllow},
        EvalCase{"TimePointer", "vesk", call(SYS_time, {0x1000}), kEnosys},
        EvalCase{"SocketpairCloexec", "vesk", call(SYS_socketpair, {1, 0x80001}), kAllow},
        EvalCase{"SocketpairDgram", "vesk", call(SYS_socketpair, {1, 2}), kEnosys},
        EvalCase{"MmapExecDenywrite", "vesk", call(SYS_mmap, {0, 0, 5, 0x802}), kAllow},
        EvalCase{"MmapNoneAnonVesk", "vesk", call(SYS_mmap, {0, 0, 0, 0x22}), kEnosys},
        EvalCase{"MmapNoneAnonBridges", "vesk-bridges", call(SYS_mmap, {0, 0, 0, 0x22}), kAllow},
        EvalCase{"MmapWriteExec", "vesk-bridges", call(SYS_mmap, {0, 0, 7, 0x22}), kEnosys},
        EvalCase{"MprotectRwBridges", "vesk-bridges", call(SYS_mprotect, {0, 0, 3}), kAllow},
        EvalCase{"MprotectExec", "vesk-bridges", call(SYS_mprotect, {0, 0, 5}), kEnosys},
        EvalCase{"FutexWaitSharedVesk", "vesk", call(SYS_futex, {0, 0}), kEnosys},
        EvalCase{"FutexWaitSharedBridges", "vesk-bridges", call(SYS_futex, {0, 0}), kAllow},
        EvalCase{"FutexLockPiBridges", "vesk-bridges", call(SYS_futex, {0, 6}), kEnosys},
        EvalCase{"NodelayVesk", "vesk", call(SYS_setsockopt, {0, 6, 1}), kEnosys},
        EvalCase{"NodelayBridges", "vesk-bridges", call(SYS_setsockopt, {0, 6, 1}), kAllow},
        EvalCase{"ReuseaddrVesk", "vesk", call(SYS_setsockopt, {0, 1, 2}), kAllow},
        EvalCase{"V6onlyBridges", "vesk-bridges", call(SYS_setsockopt, {0, 41, 26}), kAllow},
        EvalCase{"Dup2Vesk", "vesk", call(SYS_dup2), kEnosys},
        EvalCase{"Dup2Bridges", "vesk-bridges", call(SYS_dup2), kAllow},
        EvalCase{"Ptrace", "vesk", call(SYS_ptrace), kEnosys},
        EvalCase{"X32Socket", "vesk", call(0x40000000 | SYS_socket, {AF_INET, SOCK_STREAM, 6}), kKill},
        EvalCase{"I386Socketcall", "vesk-bridges", call(102, {}, AUDIT_ARCH_I386), kKill}),
    [](const auto& info) { return std::string(info.param.name); });

// The rules added for the current C library and browser, and their limits.
INSTANTIATE_TEST_SUITE_P(
    CurrentLibc, CompiledFilter,
    ::testing::Values(
        EvalCase{"BrowserJoinFutex", "browser", call(SYS_futex, {0, 265}), kAllow},
        EvalCase{"BrowserClockNanosleep", "browser", call(SYS_clock_nanosleep, {CLOCK_MONOTONIC, 0}), kAllow},
        EvalCase{"BrowserClockNanosleepAbs", "browser", call(SYS_clock_nanosleep, {CLOCK_REALTIME, 1}), kAllow},
        EvalCase{"BrowserClockNanosleepCpuClock", "browser",
                 call(SYS_clock_nanosleep, {CLOCK_PROCESS_CPUTIME_ID, 0}), kEnosys},
        EvalCase{"BrowserWaitidPid", "browser", call(SYS_waitid, {P_PID, 42}), kAllow},
        EvalCase{"BrowserWaitidPidfd", "browser", call(SYS_waitid, {3, 5}), kEnosys},
        EvalCase{"BrowserChroot", "browser", call(SYS_chroot, {0x1000}), kAllow},
        EvalCase{"VeskFstatForm", "vesk", call(SYS_newfstatat, {3, 0, 0, 0x1000}), kAllow},
        EvalCase{"VeskStatForm", "vesk-bridges", call(SYS_newfstatat, {uint64_t(-100), 0, 0, 0}), kAllow},
        EvalCase{"VeskLstatForm", "vesk", call(SYS_newfstatat, {uint64_t(-100), 0, 0, 0x100}), kEnosys},
        EvalCase{"VeskPread", "vesk", call(SYS_pread64, {3, 0, 784, 64}), kAllow},
        EvalCase{"VeskMapReadDenywrite", "vesk", call(SYS_mmap, {0, 0, 1, 0x802}), kAllow},
        EvalCase{"VeskMapFixedExec", "vesk-bridges", call(SYS_mmap, {0, 0, 5, 0x812}), kAllow},
        EvalCase{"VeskMapFixedRead", "vesk", call(SYS_mmap, {0, 0, 1, 0x812}), kAllow},
        EvalCase{"VeskMapFixedWriteExec", "vesk", call(SYS_mmap, {0, 0, 7, 0x812}), kEnosys},
        EvalCase{"VeskThreadStack", "vesk", call(SYS_mmap, {0, 0, 0, 0x20022}), kAllow},
        EvalCase{"VeskStackOpened", "vesk", call(SYS_mprotect, {0, 0, 3}), kAllow},
        EvalCase{"VeskJoinFutex", "vesk", call(SYS_futex, {0, 265}), kAllow},
        EvalCase{"VeskJoinFutexBridges", "vesk-bridges", call(SYS_futex, {0, 265}), kAllow},
        EvalCase{"VeskMonotonicTimedWait", "vesk", call(SYS_futex, {0, 137}), kAllow},
        EvalCase{"VeskMonotonicTimedWaitBridges", "vesk-bridges", call(SYS_futex, {0, 137}), kAllow},
        EvalCase{"VeskSharedBitsetWaitStaysRefused", "vesk", call(SYS_futex, {0, 9}), kEnosys},
        EvalCase{"VeskRealSigBlock", "vesk", call(SYS_rt_sigprocmask, {0}), kAllow},
        EvalCase{"VeskSigmaskBadHow", "vesk", call(SYS_rt_sigprocmask, {3}), kEnosys},
        EvalCase{"VeskRseqStaysRefused", "vesk", call(SYS_rseq), kEnosys},
        EvalCase{"VeskStatxStaysRefused", "vesk", call(SYS_statx), kEnosys}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the arguments, a call with an unconditional rule is allowed and a
// call without a rule fails with ENOSYS, over every x86-64 call number:
// checks that names resolve to the right numbers and nothing else slips in.
TEST(CompiledFilter, EveryCallNumberFollowsItsRule) {
  // The rules are parsed a second time here and their names resolved directly, giving the expected
  // sets without a look at the compiled program.
  for (const char* profile : {"browser", "vesk", "vesk-bridges"}) {
    std::vector<std::string> texts;
    std::vector<PolicySource> srcs;
    for (auto name : ProfilePolicies(profile)) texts.push_back(data::MustAsset(name));
    auto names = ProfilePolicies(profile);
    // The sources are views into the texts, so all texts must be in place first; a growing vector
    // would move its strings.
    for (size_t i = 0; i < texts.size(); ++i) srcs.push_back({std::string(names[i]), texts[i]});
    auto policy = ParsePolicy(srcs);
    ASSERT_TRUE(policy) << policy.error().What();
    std::set<int> unconditional, conditional;
    for (const Rule& r : policy->rules) {
      int nr = seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, r.syscall.c_str());
      ASSERT_GE(nr, 0) << r.syscall;
      (r.clauses ? conditional : unconditional).insert(nr);
    }
    const auto& prog = program(profile);
    for (int nr = 0; nr < 512; ++nr) {
      // The verdict of these depends on the arguments; EveryConditionFollowsItsRule tests them.
      if (conditional.contains(nr)) continue;
      for (uint64_t a : {uint64_t{0}, uint64_t{0x12345678}, ~uint64_t{0}}) {
        auto r = EvalBpf(prog, call(nr, {a, a, a, a, a, a}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, unconditional.contains(nr) ? kAllow : kEnosys) << profile << " call " << nr;
      }
    }
  }
}

// Tells whether the number is in use, not by whom, so it must be asked before anything else is
// opened that could take over the number.
bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(InstallSeccomp, WritesTheProgramAndClosesTheDescriptor) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto [rd, wr] = std::move(*pipe);
  // The install functions close what they are given, so ownership is given up first; otherwise the
  // descriptor would be closed a second time later, when its number may belong to another file.
  int fd = wr.release();
  // Nothing reads yet, so the write must fit into the pipe: 4096 instructions of 8 bytes are 32
  // KiB, below the usual capacity of 64 KiB.
  ASSERT_TRUE(installVeskSeccompProfile(fd, true));
  EXPECT_FALSE(fdOpen(fd));
  std::string got;
  char buf[4096];
  // Ends at end of file, which comes only once no write end is open.
  for (ssize_t n; (n = read(rd.get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  const std::string_view names[] = {kVeskCommonPolicy, kVeskQuennPolicy};
  auto prog = CompileAssets(names);
  ASSERT_TRUE(prog);
  EXPECT_EQ(got.size(), 8 * prog->size());
  EXPECT_EQ(got, EncodeProgram(*prog));
}

TEST(InstallSeccomp, FailuresStillCloseTheDescriptor) {
  struct Case {
    std::vector<std::string_view> names;
    const char* error;
  };
  // Neither case yields a program to write, so the close cannot depend on a write having taken
  // place.
  for (const Case& c : {Case{{}, "installSeccomp() called with no rules"},
                        Case{{"no-such.seccomp"}, "Asset no-such.seccomp not found"}}) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto st = installSeccomp(fd, c.names);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    EXPECT_FALSE(fdOpen(fd));
  }
}

TEST(InstallSeccomp, ReaderGoneIsAnErrorNotADeath) {
  // The launcher ignores SIGPIPE; the builder's writer thread blocks it.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // With the signal blocked, writing to a pipe without a reader returns EPIPE and leaves SIGPIPE
  // pending; by default it would end the whole test program.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  pipe->first.reset();
  int fd = pipe->second.release();
  auto st = installVeskBrowserSeccompProfile(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EPIPE);
  EXPECT_FALSE(fdOpen(fd));
  // Drop the pending signal before unblocking it.
  timespec zero{};
  // The zero timeout takes the signal if there is one and returns at once if not. Left pending, it
  // would be delivered once the next line unblocks it and could kill the process.
  sigtimedwait(&set, nullptr, &zero);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(EncodeProgram, LittleEndianSockFilterLayout) {
  const sock_filter f[] = {{0x0015, 0x01, 0x02, 0xC000003E}};
  // 0x0015 gives 15 00, the two jump offsets 01 02, and 0xC000003E gives 3e 00 00 c0. The length
  // is passed because the text contains zero bytes, at which a plain literal would end.
  EXPECT_EQ(EncodeProgram(f), std::string("\x15\x00\x01\x02\x3e\x00\x00\xc0", 8));
}

// Conditions beyond plain equalities, compiled in a child under a deadline
// so that a compiler that never finishes fails the test instead of hanging
// it.
struct Compiled {
  bool finished = false;
  std::string error;  // empty when it compiled
  std::vector<sock_filter> prog;
};

Compiled compileWithin(const Policy& policy, int seconds) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {true, "pipe failed", {}};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    auto prog = CompilePolicy(policy);
    // The child answers with one tag byte, P before the encoded program or E before the message,
    // and then ends without running the parent's exit handlers or flushing its copied output
    // buffers.
    std::string out = prog ? "P" + EncodeProgram(*prog) : "E" + prog.error().What();
    (void)WriteAll(p[1], out);
    _exit(0);
  }
  // Must go before reading: while the parent holds a write end itself, the pipe never reports the
  // end of the child's output.
  close(p[1]);
  std::string got;
  // One deadline for the whole exchange; the remaining time is worked out again before each poll,
  // so output in small pieces does not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool finished = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) == 0) break;
    char buf[4096];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    got.append(buf, size_t(n));
  }
  close(p[0]);
  // Killed before the wait, which would otherwise last as long as the compiler runs. The wait then
  // collects the child in both cases.
  if (!finished) kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  Compiled c;
  c.finished = finished;
  if (!finished) return c;
  // End of file without a byte means that the child ended before it could answer, for example by a
  // crash in the library.
  if (got.empty() || got[0] != 'P') {
    c.error = got.empty() ? "the compiler died" : got.substr(1);
    return c;
  }
  for (size_t i = 1; i + 8 <= got.size(); i += 8) {
    // The detour through uint8_t matters where char is signed: 0xC0 would otherwise widen to
    // 0xFFFFFFC0 and spoil the other bytes. With 3e 00 00 c0 in the last four bytes, the value
    // becomes 0xC000003E.
    auto b = [&](size_t k) { return uint32_t(uint8_t(got[i + k])); };
    c.prog.push_back({uint16_t(b(0) | b(1) << 8), uint8_t(b(2)), uint8_t(b(3)), b(4) | b(5) << 8 | b(6) << 16 | b(7) << 24});
  }
  return c;
}

// What the rule itself says about the arguments.
bool admits(const Rule& r, const uint64_t (&args)[6]) {
  // Works from the parsed rule alone and does not call RuleAdmits, so the expected verdicts are
  // independent of it. A condition holds if any clause holds, and a clause if all its comparisons
  // do.
  if (!r.clauses) return true;
  for (const Clause& clause : *r.clauses) {
    bool all = true;
    for (const ArgCmp& c : clause) {
      // The mask applies before each operator and the comparison is unsigned, so an argument of -1
      // is the largest value. An operator added to CmpOp without a case here would count as
      // fulfilled.
      uint64_t x = args[c.arg] & c.mask;
      switch (c.op) {
        case CmpOp::kEq: all = all && x == c.value; break;
        case CmpOp::kNe: all = all && x != c.value; break;
        case CmpOp::kLt: all = all && x < c.value; break;
        case CmpOp::kLe: all = all && x <= c.value; break;
        case CmpOp::kGt: all = all && x > c.value; break;
        case CmpOp::kGe: all = all && x >= c.value; break;
      }
    }
    if (all) return true;
  }
  return false;
}

struct ConditionCase {
  const char* name;
  const char* text;  // one rule for setsockopt
};

class ConditionalRule : public ::testing::TestWithParam<ConditionCase> {};

// Whether the program decides call `nr` as the rule does on every
// combination of the values at and around the rule's constants.
::testing::AssertionResult followsRule(const std::vector<sock_filter>& prog, const Rule& rule, int nr) {
  // Each argument starts with three basic values, so ones that the rule does not mention are
  // varied as well and must make no difference. The rule must have a condition, as its clauses are
  // read unchecked.
  std::vector<uint64_t> values[6];
  for (auto& v : values) v = {0, 1, ~uint64_t{0}};
  for (const Clause& clause : *rule.clauses) {
    for (const ArgCmp& cmp : clause) {
      // Flipping bit 32 catches a program that compares only the low half. The last value flips
      // the lowest bit of the mask: for mask 0xF0 and value 0x10, 0xF0 & -0xF0 is 0x10 and the
      // result 0, a miss that the mask can see. At 0 and at the top, the steps by one wrap around,
      // which only repeats basic values.
      for (uint64_t v : {cmp.value - 1, cmp.value, cmp.value + 1, cmp.value ^ (uint64_t{1} << 32), ~cmp.value,
                         cmp.value ^ (cmp.mask & (0 - cmp.mask))}) {
        values[cmp.arg].push_back(v);
      }
    }
  }
  size_t combos = 1;
  for (auto& v : values) {
    // Sorted because unique removes only neighbouring duplicates; each one removed shortens the
    // product of all six lists. For arg0 == 1 alone, arg0 has 6 values and the others 3 each: 6 *
    // 3^5 = 1458 runs.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    combos *= v.size();
  }
  size_t pick[6] = {};
  for (size_t n = 0; n < combos; ++n) {
    uint64_t args[6];
    for (int i = 0; i < 6; ++i) args[i] = values[i][pick[i]];
    auto got = EvalBpf(prog, call(nr, {args[0], args[1], args[2], args[3], args[4], args[5]}));
    uint32_t want = admits(rule, args) ? kAllow : kEnosys;
    if (!got || *got != want) {
      return ::testing::AssertionFailure()
             << rule.where << ": " << rule.syscall << std::hex << "(" << args[0] << ", " << args[1] << ", " << args[2]
             << ", " << args[3] << ", " << args[4] << ", " << args[5] << ") gives "
             << (got ? fmt::format("{:#x}", *got) : "a broken program") << ", the rule " << fmt::format("{:#x}", want);
    }
    // Counts like an odometer: the first index goes up, and where it reaches the end of its list
    // it returns to 0 and the next one goes up. With lists of 3, the indexes 2, 0 are followed by
    // 0, 1.
    for (int i = 0; i < 6 && ++pick[i] == values[i].size(); ++i) pick[i] = 0;
  }
  return ::testing::AssertionSuccess();
}

TEST_P(ConditionalRule, ProgramAgreesWithTheRule) {
  const PolicySource src[] = {{"t.seccomp", GetParam().text}};
  auto policy = ParsePolicy(src);
  ASSERT_TRUE(policy) << policy.error().What();
  Compiled c = compileWithin(*policy, 10);
  // Asked before the error, because a compilation cut off at the deadline leaves the error empty
  // as success does.
  ASSERT_TRUE(c.finished) << "no program within 10 s";
  ASSERT_EQ(c.error, "");
  EXPECT_TRUE(followsRule(c.prog, policy->rules.at(0), SYS_setsockopt));
}

// A program libseccomp gets wrong is refused rather than used: here it
// lets mprotect(0, 41, 0) through by merging futex's checks into
// mprotect's.
TEST(CompilePolicy, MiscompiledProgramRefused) {
  // By the rule, arg1 == 41 passes only with arg2 == 26, so mprotect(0, 41, 0) has to be refused.
  // The rule stands on the second line, hence the 2 in the expected message.
  const PolicySource src[] = {{"t.seccomp",
                               "allow futex if arg1 == 128 || arg2 == 1 || arg1 == 0\n"
                               "allow mprotect if arg1 == 0 || arg1 == 41 && arg2 == 26\n"}};
  auto policy = ParsePolicy(src);
  ASSERT_TRUE(policy) << policy.error().What();
  auto prog = CompilePolicy(*policy);
  ASSERT_FALSE(prog);
  EXPECT_THAT(prog.error().What(), HasSubstr("t.seccomp:2: libseccomp compiled the rule for mprotect wrongly"));
}

// The built-in programs, call by call, against their rules.
TEST(CompiledFilter, EveryConditionFollowsItsRule) {
  for (const char* profile : {"browser", "vesk", "vesk-bridges"}) {
    std::vector<std::string> texts;
    std::vector<PolicySource> srcs;
    auto names = ProfilePolicies(profile);
    for (auto name : names) texts.push_back(data::MustAsset(name));
    for (size_t i = 0; i < texts.size(); ++i) srcs.push_back({std::string(names[i]), texts[i]});
    auto policy = ParsePolicy(srcs);
    ASSERT_TRUE(policy) << policy.error().What();
    for (const Rule& r : policy->rules) {
      // followsRule reads the clauses unchecked; rules without a condition are covered by
      // EveryCallNumberFollowsItsRule.
      if (!r.clauses) continue;
      EXPECT_TRUE(followsRule(program(profile), r, seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, r.syscall.c_str())))
          << profile;
    }
  }
}

// The cases sit where ranges and masks meet. In RangeThenNarrowerRange the second clause lies
// within the first, so the rule amounts to arg0 < 2. In NeverAndAlways, arg0 < 0 holds for no
// value and arg1 >= 0 for every one, which leaves arg2 == 1. In HalvesAndOrdered the two halves
// merge into one equality with mask 0xFFFFFFFF00000008 and value 8, next to a range that begins
// where the high half becomes 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConditionalRule,
    ::testing::Values(
        // A shared range going on to different arguments.
        ConditionCase{"AtLeastThenTwoArguments",
                      "allow setsockopt if arg1 >= 0xFFFFFFFF00000000 && (arg2 == 2 || arg4 == 15)"},
        ConditionCase{"BelowThenTwoArguments", "allow setsockopt if arg1 < 5 && (arg2 == 2 || arg4 == 15)"},
        ConditionCase{"BelowThenTwoComparisonsOfOneArgument",
                      "allow setsockopt if arg1 < 4 && (arg2 == 0 || arg2 > 0xFFFFFFFFFFFFFFF0)"},
        // Mixes of ranges and masks that libseccomp compiles too strictly or
        // too loosely when it is given the ordered comparisons themselves.
        ConditionCase{"OverlappingRanges",
                      "allow setsockopt if arg1 > 0xFFFFFFFFFFFFFFFE || arg1 >= 0xFFFFFFFFFFFFFFFD && arg2 & 0xFF == 0"},
        ConditionCase{"RangeThenNarrowerRange", "allow setsockopt if arg0 < 2 || arg1 < 4 && arg0 < 1"},
        ConditionCase{"MaskThenRange", "allow setsockopt if arg2 & 3 == 3 && arg0 >= 4 || arg2 < 2 && arg0 <= 0xFFFFFFFFFFFFFFFF"},
        ConditionCase{"ClauseThatNeverHolds",
                      "allow setsockopt if arg0 < 0 && arg2 > 3 && arg1 == 4 || arg2 & 3 == 0 && arg0 <= 4"},
        // A range of a high argument, then a rule on lower ones.
        ConditionCase{"WideRangeThenLowerArguments",
                      "allow setsockopt if arg5 >= 4 || arg0 == 1 && arg1 == 4 && arg2 == 1 && arg3 == 1"},
        ConditionCase{"BelowAndAbove",
                      "allow setsockopt if arg0 < 3 && arg1 <= 0xFFFF || arg0 > 0xFFFFFFF0 && arg2 == 7"},
        ConditionCase{"MaskedNotEqual", "allow setsockopt if arg1 & 0xF0 != 0x10 && arg2 == 1"},
        ConditionCase{"NeverAndAlways", "allow setsockopt if arg0 < 0 || arg1 >= 0 && arg2 == 1"},
        ConditionCase{"AlwaysAtTheTop", "allow setsockopt if arg0 <= 0xFFFFFFFFFFFFFFFF || arg1 == 3"},
        ConditionCase{"NeverAtTheTop", "allow setsockopt if arg0 > 0xFFFFFFFFFFFFFFFF || arg1 == 3"},
        ConditionCase{"HalvesAndOrdered", "allow setsockopt if arg1.hi == 0 && arg1.lo & 8 == 8 || arg1 >= 0x100000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Conditions that would take libseccomp too long are refused, quickly, with
// the rule named.
TEST(ConditionalRule, TooManyFilterRulesRefused) {
  // Comparisons joined by && multiply: two full ranges, as in arg0 >= 1 && arg1 >= 1, make 64 * 64
  // = 4096 rules.
  const char* texts[] = {
      // A full range or != is 64 rules, twice that with a choice of two.
      "allow setsockopt if arg1 >= 1 && (arg2 == 2 || arg4 == 15)",
      "allow setsockopt if arg1 != 1 && (arg2 == 2 || arg4 == 15)",
      "allow setsockopt if arg1 >= 1 && (arg2 == 2 || arg4 == 15) || arg1 >= 1 && (arg2 == 3 || arg4 == 16)\n"
      "  || arg1 >= 1 && (arg2 == 4 || arg4 == 17)",
      "allow setsockopt if arg0 >= 1 && arg1 >= 1",
      "allow setsockopt if arg1 < 0xFFFFFFFFFFFFFFFD && arg2 & 3 == 2 || arg1 & 3 == 1 && arg0 <= 2 || arg0 < 1 && arg1 > 3",
      "allow setsockopt if arg0 & 0xFF != 5 && arg1 & 0xFF != 1 && arg2 & 3 != 1",
  };
  for (const char* text : texts) {
    const PolicySource src[] = {{"t.seccomp", text}};
    auto policy = ParsePolicy(src);
    ASSERT_TRUE(policy) << policy.error().What();
    Compiled c = compileWithin(*policy, 10);
    ASSERT_TRUE(c.finished) << text;
    EXPECT_THAT(c.error, HasSubstr("t.seccomp:1: the condition for setsockopt needs too many filter rules")) << text;
  }
}

// libseccomp's export time grows with the cube of the program's size (a
// second for 1024 comparisons), so a policy is bounded as a whole too.
TEST(CompilePolicy, TooManyComparisonsInAllRefused) {
  // Makes one rule per line for the calls numbered from 0 up, so the line in a message tells which
  // call it was. The text is gone after the return, but the policy holds its own strings.
  auto policyOf = [](size_t calls) {
    std::string text;
    for (size_t nr = 0; nr < calls; ++nr) {
      const char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_X86_64, int(nr));
      text += fmt::format("allow {} if arg0 != {}\n", name, nr + 5);
      // libseccomp hands out the name in allocated memory that the caller must free.
      free(const_cast<char*>(name));
    }
    const PolicySource src[] = {{"t.seccomp", text}};
    auto p = ParsePolicy(src);
    EXPECT_TRUE(p) << p.error().What();
    return p ? *p : Policy{};
  };
  // Each != is 64 comparisons: eight calls are within the bound, nine not.
  auto within = compileWithin(policyOf(8), 10);
  ASSERT_TRUE(within.finished);
  EXPECT_EQ(within.error, "");
  EXPECT_LE(within.prog.size(), kMaxFilterInstructions);
  // The ninth rule raises the count from 512 to 576 comparisons, so the message carries its line.
  auto past = compileWithin(policyOf(9), 10);
  ASSERT_TRUE(past.finished);
  EXPECT_THAT(past.error, HasSubstr("t.seccomp:9: the policy needs too many filter comparisons (more than 512)"));
}

// The same programs under the real kernel, in a forked child: what a process
// under the filter sees.
long i386Getpid() {
  // int $0x80 enters the kernel by the 32-bit table even from a 64-bit process, and the filter
  // then sees AUDIT_ARCH_I386, where 20 is getpid. A failure would come back as a negative number
  // without errno being set.
  long ret;
  asm volatile("int $0x80" : "=a"(ret) : "a"(20L) : "memory");
  return ret;
}

// A wanted 0 stands for any result that is not negative, as a successful socket call returns a
// descriptor number.
struct LiveCase {
  const char* name;
  const char* profile;
  std::function<long()> call;  // a raw system call: its result or -errno
  long want;                   // expected result, or -1 for "killed by SIGSYS"
};

class LiveFilter : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveFilter, KernelAgrees) {
  // Fetched before the fork, so the compilation stays in the parent's cache and a failed one,
  // which leaves an empty program, ends the test before a child exists.
  const auto& prog = program(GetParam().profile);
  ASSERT_FALSE(prog.empty());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_fprog fp{uint16_t(prog.size()), const_cast<sock_filter*>(prog.data())};
    // Without privileges the kernel accepts a filter only after no_new_privs is set. Once the
    // second call succeeds, the child is under the filter itself, so its write and exit must be
    // allowed by the profile. Status 99 marks a filter that could not be loaded.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fp) != 0) _exit(99);
    long r = GetParam().call();
    if (r == -1) r = -errno;
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  // Closed so that the read below sees end of file when the child is killed before it writes,
  // instead of waiting forever.
  close(fds[1]);
  long got = 0;
  bool reported = read(fds[0], &got, sizeof got) == sizeof got;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (GetParam().want == -1) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_TRUE(reported);
    if (GetParam().want == 0) {
      EXPECT_GE(got, 0);
    } else {
      EXPECT_EQ(got, GetParam().want);
    }
  }
}

// ENOSYS from calls that the kernel implements comes from the filter, and SIGSYS shows that a
// foreign call is killed and not merely refused. The sockets are opened but not connected, so no
// network is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveFilter,
    ::testing::Values(
        LiveCase{"BrowserUnixSocket", "browser", [] { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }, 0},
        LiveCase{"BrowserInetSocket", "browser", [] { return syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); },
                 -ENOSYS},
        LiveCase{"BrowserPtrace", "browser", [] { return syscall(SYS_ptrace, 0, 0, 0, 0); }, -ENOSYS},
        LiveCase{"VeskTcp", "vesk",
                 [] { return syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 6); }, 0},
        LiveCase{"VeskNetlink", "vesk", [] { return syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0); }, -ENOSYS},
        LiveCase{"VeskPrctlDumpableOn", "vesk", [] { return syscall(SYS_prctl, 4, 1, 0, 0, 0); }, -ENOSYS},
        LiveCase{"BrowserX32", "browser", [] { return syscall(0x40000000 | SYS_getpid); }, -1},
        LiveCase{"VeskX32", "vesk-bridges", [] { return syscall(0x40000000 | SYS_getpid); }, -1},
        LiveCase{"BrowserI386", "browser", [] { return i386Getpid(); }, -1},
        LiveCase{"VeskI386", "vesk", [] { return i386Getpid(); }, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cloistra::sandbox
