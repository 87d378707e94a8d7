// Real containers: the real bwrap, the real filters, a probe program inside.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chan.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "dynlib/dynlib.h"
#include "sandbox/rivara.h"
#include "sandbox/fdio.h"
#include "sandbox/seccomp.h"
#include "sandbox/spawn.h"
#include "sandbox/testdata/capture_sink.h"

namespace cloistra::sandbox {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

const std::string kProbe = SANDBOX_PROBE_PATH;

void skipWithoutContainers() {
  if (!FileExists(kBwrapPath)) GTEST_SKIP() << "no " << kBwrapPath;
}

// A container for the probe as the entry points build theirs: defaults of
// the host, exactly the probe's libraries, the probe at its own path.
struct ProbeBox {
  rivara r{hostFacts{}};
  std::shared_ptr<CaptureSink> out = std::make_shared<CaptureSink>();

  explicit ProbeBox(std::string_view profile = "") {
    auto b = newRivara();
    EXPECT_TRUE(b) << b.error().What();
    if (b) r = std::move(*b);
    auto cache = dynlib::LoadCache();
    EXPECT_TRUE(cache) << cache.error().What();
    auto st = r.appendLibraries(*cache, {kProbe}, {}, "", nullptr);
    EXPECT_TRUE(st) << st.error().What();
    r.roBind(kProbe, kProbe);
    if (!profile.empty()) {
      auto names = ProfilePolicies(profile);
      r.seccompFn = [names](int fd) { return installSeccomp(fd, names); };
    }
    r.stdoutSink = r.stderrSink = out;
    r.cmd = kProbe;
  }

  // Runs the probe with `args` to its end and returns its output lines.
  std::vector<std::string> Run(std::vector<std::string> args) {
    r.cmdArgs = std::move(args);
    auto proc = r.run();
    EXPECT_TRUE(proc) << proc.error().What();
    if (!proc) return {};
    (void)(*proc)->Wait();
    return out->Lines();
  }
};

// "key=value" lines as a map.
std::map<std::string, std::string> keyed(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> m;
  for (const auto& l : lines) {
    auto eq = l.find('=');
    if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

// PIDs of processes whose command line holds `marker`.
std::vector<pid_t> processesWith(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    auto cmdline = ReadFile(JoinPath(e.path().string(), "cmdline"));
    if (cmdline && cmdline->find(marker) != std::string::npos) out.push_back(pid);
  }
  return out;
}

bool noChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Container, IdentityInside) {
  skipWithoutContainers();
  ProbeBox box("browser");
  auto m = keyed(box.Run({"identity"}));
  EXPECT_EQ(m["hostname"], "amnesia");
  EXPECT_EQ(m["uid"], "1000");
  EXPECT_EQ(m["gid"], "1000");
  EXPECT_EQ(m["home"], "/home/amnesia");
  EXPECT_EQ(m["passwd"], "amnesia:x:1000:1000:Debian Live User,,,:/home/amnesia:/bin/bash");
  EXPECT_EQ(m["group"], "amnesia:x:1000:");
}

struct CallsCase {
  const char* profile;
  std::map<std::string, std::string> want;  // call -> errno (0: allowed)
};

class ContainerCalls : public ::testing::TestWithParam<CallsCase> {};

TEST_P(ContainerCalls, FilterDecides) {
  skipWithoutContainers();
  ProbeBox box(GetParam().profile);
  box.r.unshare.net = std::string_view(GetParam().profile) == "browser";
  auto got = keyed(box.Run({"calls"}));
  for (const auto& [k, v] : GetParam().want) EXPECT_EQ(got[k], v) << GetParam().profile << " " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ContainerCalls,
    ::testing::Values(CallsCase{"browser",
                                {{"socket_inet", "38"},
                                 {"socket_unix", "0"},
                                 {"ioctl_tiocsti", "38"},
                                 {"futex_lock_pi", "38"},
                                 {"mknod", "38"},
                                 {"ptrace", "38"},
                                 {"mount", "38"},
                                 {"clone3", "38"},
                                 {"threads", "4"}}},
                      CallsCase{"vesk", {{"socket_netlink", "38"}, {"socket_inet_tcp_nb_cx", "0"}, {"threads", "4"}}},
                      CallsCase{"vesk-bridges",
                                {{"socket_netlink", "38"}, {"socket_inet_tcp_nb_cx", "0"}, {"threads", "4"}}}),
    [](const auto& info) {
      std::string n = info.param.profile;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// As root the container's user is the host's root: what reaches the host's
// kernel through a fresh /proc must not be writable, whoever runs it.
TEST(Container, FreshProcKeepsTheHostsKernelSettingsReadOnly) {
  skipWithoutContainers();
  ProbeBox box("browser");
  auto m = keyed(box.Run({"openw", "/proc/sys/kernel/core_pattern", "/proc/sysrq-trigger", "/proc/sys/vm/drop_caches",
                          "/proc/self/comm"}));
  for (const char* p : {"/proc/sys/kernel/core_pattern", "/proc/sysrq-trigger", "/proc/sys/vm/drop_caches"}) {
    EXPECT_NE(m[p], "0") << p << " opened for writing";
    EXPECT_FALSE(m[p].empty()) << p;
  }
  // The container's own entries stay its own to change.
  EXPECT_EQ(m["/proc/self/comm"], "0");
}

// A listening abstract unix socket of the host, like an X server's.
struct AbstractListener {
  std::string name = fmt::format("cloistra-test-abstract-{}", ::getpid());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  AbstractListener() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
};

// A container on the host's network (as the daemon's is) reaches the
// host's abstract sockets unless the Landlock scope is on; a kernel without
// the scope says so and the container starts anyway.
TEST(Container, LandlockScopeKeepsHostAbstractSocketsOut) {
  skipWithoutContainers();
  AbstractListener host;
  struct Case {
    const char* name;
    bool scope;
    int abi;  // 0: the kernel's own
    bool reaches;
    const char* logs;
  };
  const int abi = landlockAbi();
  std::vector<Case> cases = {{"NoScope", false, 0, true, ""},
                             {"OlderKernel", true, 5, true, "sandbox: Landlock scoping of abstract unix sockets and signals unavailable (ABI 5)"}};
  if (abi >= kLandlockScopeAbi) cases.push_back({"Scoped", true, 0, false, ""});
  for (const Case& c : cases) {
    ProbeBox box("vesk");
    box.r.unshare.net = false;
    box.r.landlockScope = c.scope;
    if (c.abi) box.r.host.landlockAbi = c.abi;
    auto [r, w] = *MakePipe();
    ::fcntl(r.get(), F_SETFL, O_NONBLOCK);
    log::SetOutputs({w.get()});
    auto m = keyed(box.Run({"abstract", host.name}));
    log::SetOutputs({});
    char buf[4096];
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    std::string logged = n > 0 ? std::string(buf, size_t(n)) : "";
    EXPECT_EQ(m["abstract"] == "0", c.reaches) << c.name << " abstract=" << m["abstract"];
    if (!c.reaches) {
      EXPECT_EQ(m["abstract"], std::to_string(EPERM)) << c.name;
    }
    EXPECT_THAT(logged, HasSubstr(c.logs)) << c.name;
  }
}

TEST(Container, ForeignCallingConventionsKill) {
  skipWithoutContainers();
  for (const char* profile : {"browser", "vesk", "vesk-bridges"}) {
    for (const char* how : {"x32", "i386"}) {
      ProbeBox box(profile);
      // "calling" shows the probe ran; no "survived" shows the call killed it.
      EXPECT_THAT(box.Run({how}), ElementsAre("calling")) << profile << " " << how;
    }
  }
}

TEST(Container, DaemonShapedProgramRunsUnderDaemonFilters) {
  skipWithoutContainers();
  for (bool bridges : {false, true}) {
    ProbeBox box;
    box.r.seccompFn = [bridges](int fd) { return installVeskSeccompProfile(fd, bridges); };
    // As the daemon's container: the host's network, no /proc.
    box.r.unshare.net = false;
    box.r.mountProc = false;
    EXPECT_THAT(box.Run({"daemon"}), Contains("daemon=ok")) << "bridges " << bridges;
  }
}

TEST(Container, FilesLinksAndShadowCopyInside) {
  skipWithoutContainers();
  std::string tmp = (std::filesystem::temp_directory_path() / fmt::format("container-test-{}", ::getpid())).string();
  std::filesystem::create_directories(tmp + "/tree/sub");
  std::filesystem::create_directories(tmp + "/tree/skip");
  std::ofstream(tmp + "/tree/sub/kept") << "kept";
  std::ofstream(tmp + "/tree/skip/gone") << "gone";
  // Every file is a descriptor of its own for bwrap: many of them.
  for (int i = 0; i < 150; ++i) std::ofstream(fmt::format("{}/tree/sub/f{:03}", tmp, i)) << i;
  // Larger than a pipe's buffer: must not dead-lock the feeding of bwrap.
  std::string big(1 << 20, 'x');

  auto runWith = [&](std::vector<std::string> args) {
    ProbeBox box("browser");
    box.r.file("/etc/one", "first file");
    box.r.file("/home/amnesia/big", big);
    box.r.fakeDbus = true;
    box.r.shadowDir("/home/amnesia/tree", tmp + "/tree", {tmp + "/tree/skip"});
    return box.Run(std::move(args));
  };
  auto cat = keyed(runWith({"cat", "/etc/one", "/etc/passwd", "/etc/group", "/var/lib/dbus/machine-id",
                      "/home/amnesia/tree/sub/kept", "/home/amnesia/tree/sub/f149"}));
  EXPECT_EQ(cat["/etc/one"], "first file");
  EXPECT_EQ(cat["/etc/passwd"], "amnesia:x:1000:1000:Debian Live User,,,:/home/amnesia:/bin/bash");
  EXPECT_EQ(cat["/etc/group"], "amnesia:x:1000:");
  EXPECT_EQ(cat["/var/lib/dbus/machine-id"], "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(cat["/home/amnesia/tree/sub/kept"], "kept");
  EXPECT_EQ(cat["/home/amnesia/tree/sub/f149"], "149");
  // The excluded directory and what is below it are not there at all.
  EXPECT_THAT(runWith({"size", "/home/amnesia/big", "/home/amnesia/tree/skip/gone", "/home/amnesia/tree/skip/."}),
              ElementsAre(fmt::format("/home/amnesia/big={}", big.size()), "/home/amnesia/tree/skip/gone!",
                          "/home/amnesia/tree/skip/.!"));
  std::filesystem::remove_all(tmp);
}

TEST(Container, LinksInside) {
  skipWithoutContainers();
  ProbeBox box("browser");
  box.r.fakeDbus = true;
  EXPECT_THAT(box.Run({"readlink", "/etc/machine-id", "/lib64", "/usr/lib64"}),
              ElementsAre("/etc/machine-id->/var/lib/dbus/machine-id", "/lib64->/lib", "/usr/lib64->/usr/lib"));
}

TEST(Container, KillEndsTheWholeContainer) {
  skipWithoutContainers();
  std::string marker = fmt::format("cloistra-kill-marker-{}", ::getpid());
  ProbeBox box("browser");
  box.r.cmdArgs = {"sleep", "60", marker};
  auto proc = box.r.run();
  ASSERT_TRUE(proc) << proc.error().What();
  EXPECT_GT((*proc)->InitPid(), 0);
  EXPECT_TRUE((*proc)->Running());
  (*proc)->Kill();
  for (int i = 0; i < 200 && !processesWith(marker).empty(); ++i) usleep(10000);
  EXPECT_THAT(processesWith(marker), ElementsAre());
  EXPECT_TRUE(noChildren());
}

// Containers are started from workflow tasks whose threads end long before
// the container; the parent-death signal must not fire with them.
TEST(Container, OutlivesTheThreadThatStartedIt) {
  skipWithoutContainers();
  std::shared_ptr<process::Process> proc;
  std::thread([&] {
    ProbeBox box("browser");
    box.r.cmdArgs = {"sleep", "60"};
    auto p = box.r.run();
    ASSERT_TRUE(p) << p.error().What();
    proc = *p;
  }).join();
  ASSERT_TRUE(proc);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(proc->Running());
  proc->Kill();
}

// The diag command is the same builder behind a command line.
TEST(DiagRun, RunsThroughTheCommandLine) {
  skipWithoutContainers();
  struct Case {
    std::string args;
    int status;
    const char* want;  // in the combined output
  };
  const Case cases[] = {
      {"--profile browser -- " + kProbe + " calls", 0, "sandbox_probe: socket_inet=38"},
      {"--profile vesk --net -- " + kProbe + " calls", 0, "sandbox_probe: socket_inet_tcp_nb_cx=0"},
      {"--profile none -- " + kProbe + " identity", 0, "sandbox_probe: hostname=amnesia"},
      {"--ro-bind /nonexistent/src /x -- " + kProbe + " identity", 1,
       "sandbox: roBind source does not exist: /nonexistent/src"},
  };
  for (const Case& c : cases) {
    std::string cmd = fmt::format("{} run {} 2>&1", DIAG_PATH, c.args);
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int status = ::pclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args << "\n" << out;
    EXPECT_THAT(out, HasSubstr(c.want)) << c.args;
  }
}

TEST(DiagSeccomp, WritesWhatTheContainersGet) {
  std::string file = (std::filesystem::temp_directory_path() / fmt::format("diag-seccomp-{}", ::getpid())).string();
  for (const char* profile : {"browser", "vesk", "vesk-bridges"}) {
    ASSERT_EQ(std::system(fmt::format("{} seccomp {} {}", DIAG_PATH, profile, file).c_str()), 0);
    auto got = ReadFile(file);
    ASSERT_TRUE(got);
    auto prog = CompileAssets(ProfilePolicies(profile));
    ASSERT_TRUE(prog);
    EXPECT_EQ(*got, EncodeProgram(*prog)) << profile;
  }
  EXPECT_NE(std::system(fmt::format("{} seccomp nope {} 2>/dev/null", DIAG_PATH, file).c_str()), 0);
  std::filesystem::remove(file);
}

struct FailCase {
  const char* name;
  std::function<void(rivara&)> spoil;
  const char* error;
};

class FailedStart : public ::testing::TestWithParam<FailCase> {};

// Every failed start reports its error and leaves nothing running: no bwrap
// (our child) and no process of the container.
TEST_P(FailedStart, LeavesNothingBehind) {
  skipWithoutContainers();
  std::string marker = fmt::format("cloistra-fail-marker-{}-{}", ::getpid(), GetParam().name);
  ProbeBox box("browser");
  // Larger than a pipe's buffer, so a bwrap that is gone makes the write
  // fail (EPIPE) rather than the test process die of SIGPIPE.
  box.r.file("/home/amnesia/big", std::string(1 << 20, 'x'));
  box.r.cmdArgs = {"sleep", "60", marker};
  GetParam().spoil(box.r);
  auto start = Clock::now();
  auto proc = box.r.run();
  ASSERT_FALSE(proc);
  EXPECT_THAT(proc.error().What(), HasSubstr(GetParam().error));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
  EXPECT_TRUE(noChildren());
  for (int i = 0; i < 200 && !processesWith(marker).empty(); ++i) usleep(10000);
  EXPECT_THAT(processesWith(marker), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStart,
    ::testing::Values(
        // A bwrap that exits before it reads anything, as one does on an
        // option it does not know.
        FailCase{"BwrapExitsAtOnce", [](rivara& r) { r.host.bwrapPath = "/bin/false"; },
                 "sandbox: bubblewrap exited unexpectedly"},
        FailCase{"FilterFails", [](rivara& r) { r.seccompFn = [](int fd) -> Status {
                                                  ::close(fd);
                                                  return Fail(Error("filter broke"));
                                                }; },
                 "filter broke"},
        FailCase{"MissingBindSource", [](rivara& r) { r.bind("/nonexistent/src", "/x"); },
                 "sandbox: bind source does not exist: /nonexistent/src"},
        FailCase{"HostnameWithoutUts", [](rivara& r) { r.unshare.uts = false; },
                 "sandbox: hostname set, without new UTS namespace"},
        FailCase{"NoBwrapExecutable", [](rivara& r) { r.host.bwrapPath = "/nonexistent/bwrap"; },
                 "exec /nonexistent/bwrap: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailedStartSlow, BwrapThatNeverReportsTimesOut) {
  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("fake-bwrap-{}", ::getpid())).string();
  std::filesystem::create_directories(dir);
  std::string fake = dir + "/bwrap";
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  hostFacts h;
  h.bwrapPath = fake;
  rivara r(h);
  r.cmd = "/bin/true";
  auto start = Clock::now();
  auto proc = r.run();
  auto took = Clock::now() - start;
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().What(), "sandbox: timeout waiting for bubblewrap to start");
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_TRUE(noChildren());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cloistra::sandbox
