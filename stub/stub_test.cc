// The preload stub as the browser gets it: the embedded bytes, written to a
// file and preloaded into a real program that connects, opens libraries and
// asks for stacks the way a browser's process does.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <cstring>
#include <map>
#include <ranges>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/child_testing.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "data/asset.h"
#include "dynlib/elf.h"
#include "testdata/listener.h"

namespace cloistra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kProbe = STUB_PROBE_PATH;

// Reads the embedded bytes as an ELF file without loading them. ElementsAre demands the exact
// list, so linking the stub against one more library fails here.
TEST(StubLibrary, IsAnX8664SharedObjectNeedingOnlyTheCLibrary) {
  std::string bytes = data::Asset("vbb_stub.so").value();
  dynlib::SpanSource src(std::as_bytes(std::span(bytes)));
  auto header = dynlib::ReadElfHeader(src);
  ASSERT_TRUE(header) << header.error().What();
  EXPECT_EQ(header->elfClass, ELFCLASS64);
  EXPECT_EQ(header->machine, EM_X86_64);
  EXPECT_EQ(header->type, ET_DYN);
  auto needed = dynlib::ReadNeeded(src);
  ASSERT_TRUE(needed) << needed.error().What();
  EXPECT_THAT(*needed, ElementsAre("libc.so.6"));
}

using stubtest::Listener;

// What one probe process left behind. `status` is the raw waitpid value, to be taken apart with
// WIFEXITED or WIFSIGNALED; `results` maps the text of a command to what followed its last '='.
struct ProbeRun {
  int status = 0;
  std::map<std::string, std::string> results;
  std::string err;
};

// Everything one test needs: the stub written from the asset store, the two
// surrogate sockets, and a way to run the probe with them in its environment.
class Stub : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, the counter the tests within
    // one program.
    dir = (fs::temp_directory_path() / fmt::format("stub-test-{}-{}", ::getpid(), counter++)).string();
    // An earlier process with the same id may have left its directory, and bind fails on a socket
    // path that already exists.
    fs::remove_all(dir);
    fs::create_directories(dir);
    stub = JoinPath(dir, "vbb_stub.so");
    ASSERT_TRUE(WriteFileAtomic(stub, data::Asset("vbb_stub.so").value(), 0755));
    socks = std::make_unique<Listener>(JoinPath(dir, "socks"));
    control = std::make_unique<Listener>(JoinPath(dir, "control"));
    // The order matters: ASocketPathTooLongIsCutTo107Bytes replaces the SOCKS entry by its index,
    // 1.
    env = {"LD_PRELOAD=" + stub, "VESK_STUB_SOCKS_SOCKET=" + socks->path,
           "VESK_STUB_CONTROL_SOCKET=" + control->path};
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the probe once with `env` as it stands at the call, so tests change `env` first. It
  // returns after the probe has ended, which makes the output files complete and lets
  // Listener::Received() read to the end of each connection. A failed spawn fails the test and
  // gives empty results.
  ProbeRun Run(const std::vector<std::string>& commands) {
    std::string outPath = JoinPath(dir, "out"), errPath = JoinPath(dir, "err");
    std::vector<std::string> args{kProbe};
    args.insert(args.end(), commands.begin(), commands.end());
    ProbeRun run;
    auto pid = testutil::SpawnWith(args, env, {outPath, errPath});
    EXPECT_TRUE(pid) << strerror(pid.error());
    if (!pid) return run;
    EXPECT_EQ(::waitpid(*pid, &run.status, 0), *pid);
    for (std::string_view line : std::views::split(ReadFile(outPath).value_or(""), '\n') |
                                     std::views::transform([](auto r) { return std::string_view(r); })) {
      // Splitting at the last '=' keeps a command whole even if a path in it contains one. The
      // empty piece after the final newline has no '=' and is dropped.
      auto eq = line.rfind('=');
      if (eq != std::string_view::npos) run.results[std::string(line.substr(0, eq))] = line.substr(eq + 1);
    }
    run.err = ReadFile(errPath).value_or("");
    return run;
  }

  // Static because the framework builds a new fixture object for each test.
  static inline int counter = 0;
  std::string dir, stub;
  std::unique_ptr<Listener> socks, control;
  std::vector<std::string> env;
};

// Checks both ends of each connection: the errno the probe saw and the command text that arrived
// at a surrogate. The unix12 command passes a length of 12, below the 16 bytes of a sockaddr_in,
// which is the least the stub accepts.
TEST_F(Stub, DaemonPortsReachTheSurrogateSocketsAndNothingElseIsReached) {
  struct Case {
    const char* command;
    int errnum;
  } cases[] = {
      {"tcp:127.0.0.1:9150", 0},
      {"tcp:127.0.0.1:9050", 0},
      // Only the port counts: any address on a daemon port is the surrogate.
      {"tcp:10.0.0.1:9151", 0},
      {"tcp:127.0.0.1:9051", 0},
      // Name-resolving code passes IPPROTO_TCP, which a local socket refuses
      // unless the stub drops it.
      {"gai:127.0.0.1:9150", 0},
      {"gai:127.0.0.1:9151", 0},
      {"tcp:127.0.0.1:80", EHOSTUNREACH},
      {"tcp:127.0.0.1:9152", EHOSTUNREACH},
      {"gai:127.0.0.1:443", EHOSTUNREACH},
      // A local socket is passed on as it is, but a short address is refused
      // whatever its family.
      {"unix12:/x", EINVAL},
      {"connect-null", EINVAL},
  };
  std::vector<std::string> commands;
  for (const auto& c : cases) commands.push_back(c.command);
  // This command contains the test's own directory, so it cannot stand in the constant table.
  commands.push_back("unix:" + socks->path);
  ProbeRun run = Run(commands);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  for (const auto& c : cases) EXPECT_EQ(run.results[c.command], std::to_string(c.errnum)) << c.command;
  EXPECT_EQ(run.results["unix:" + socks->path], "0");

  // The lists are exact, though in any order: a refused command that still reached a socket, or
  // one that reached the wrong surrogate, fails here.
  EXPECT_THAT(socks->Received(), UnorderedElementsAre("tcp:127.0.0.1:9150", "tcp:127.0.0.1:9050",
                                                      "gai:127.0.0.1:9150", "unix:" + socks->path));
  EXPECT_THAT(control->Received(),
              UnorderedElementsAre("tcp:10.0.0.1:9151", "tcp:127.0.0.1:9051", "gai:127.0.0.1:9151"));
}

// The AF_INET rows succeed because the stub makes local sockets of them. With IPPROTO_TCP that
// works only if the protocol is reset to 0, also when SOCK_NONBLOCK and SOCK_CLOEXEC are set in
// the type. The other families must fail with the stub's own EAFNOSUPPORT.
TEST_F(Stub, OnlyLocalAndInternetSocketsAreMade) {
  struct Case {
    int domain, type, protocol, errnum;
  } cases[] = {
      {AF_UNIX, SOCK_STREAM, 0, 0},
      {AF_INET, SOCK_STREAM, 0, 0},
      {AF_INET, SOCK_STREAM, IPPROTO_TCP, 0},
      {AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP, 0},
      {AF_INET, SOCK_DGRAM, 0, 0},
      {AF_INET6, SOCK_STREAM, 0, EAFNOSUPPORT},
      {AF_INET6, SOCK_STREAM, IPPROTO_TCP, EAFNOSUPPORT},
      {AF_NETLINK, SOCK_RAW, 0, EAFNOSUPPORT},
      {AF_PACKET, SOCK_RAW, 0, EAFNOSUPPORT},
  };
  std::vector<std::string> commands;
  // The probe takes plain numbers: AF_INET, SOCK_STREAM and IPPROTO_TCP become "socket:2:1:6".
  for (const auto& c : cases) commands.push_back(fmt::format("socket:{}:{}:{}", c.domain, c.type, c.protocol));
  ProbeRun run = Run(commands);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(run.results[commands[i]], std::to_string(cases[i].errnum)) << commands[i];
  }
}

TEST_F(Stub, ASocketPathTooLongIsCutTo107Bytes) {
  // A socket whose path is exactly 107 bytes; the variable names it with
  // more behind, which the stub must cut off.
  std::string sub = JoinPath(dir, "d");
  fs::create_directories(sub);
  // sun_path has 108 bytes, one of them for the closing zero. With a `sub` of 30 bytes this adds
  // the slash and 76 letters, 107 in all. `sub` may not exceed 106 bytes, or the unsigned
  // subtraction wraps around.
  std::string path = sub + "/" + std::string(107 - sub.size() - 1, 's');
  ASSERT_EQ(path.size(), 107u);
  Listener longOne(path);
  // Replaces the SOCKS entry from SetUp, so the fixture's own `socks` listener plays no part in
  // this test.
  env[1] = "VESK_STUB_SOCKS_SOCKET=" + path + "-and-more-that-does-not-fit";
  ProbeRun run = Run({"tcp:127.0.0.1:9150"});
  EXPECT_EQ(run.results["tcp:127.0.0.1:9150"], "0") << run.err;
  EXPECT_THAT(longOne.Received(), ElementsAre("tcp:127.0.0.1:9150"));
}

TEST_F(Stub, DesktopIntegrationLibrariesAreRefusedByBareNameOnly) {
  // Two loadable libraries under refused names: a bare name is refused
  // though the linker would find it, a name with a directory is loaded.
  std::string libc = "/lib/x86_64-linux-gnu/libm.so.6";
  if (!FileExists(libc)) GTEST_SKIP() << "no " << libc;
  // The stub compares only the start of a name, so libgconfstub.so is refused through "libgconf"
  // like the real library. The content does not matter as long as it loads.
  for (const char* name : {"libgconf-2.so.4", "libgnomeui-2.so.0", "libgconfstub.so"}) {
    fs::copy_file(libc, JoinPath(dir, name));
  }
  // Lets the linker find the copies by bare name. Without it dlopen would return null for them
  // even if the stub refused nothing.
  env.push_back("LD_LIBRARY_PATH=" + dir);
  std::string withDir = "dlopen:" + JoinPath(dir, "libgconf-2.so.4");
  // The last command shows that a bare name outside the refused ones still loads.
  ProbeRun run = Run({"dlopen:libgconf-2.so.4", "dlopen:libgnomeui-2.so.0", "dlopen:libgconfstub.so", withDir,
                      "dlopen:libm.so.6"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  EXPECT_EQ(run.results["dlopen:libgconf-2.so.4"], "null");
  EXPECT_EQ(run.results["dlopen:libgnomeui-2.so.0"], "null");
  EXPECT_EQ(run.results["dlopen:libgconfstub.so"], "null");
  EXPECT_EQ(run.results[withDir], "handle");
  EXPECT_EQ(run.results["dlopen:libm.so.6"], "handle");
}

// The probe locks each mutex and tries again from the same thread, which succeeds for a recursive
// one and gives EBUSY for a plain one. For start-child, -1 is the stub's refusal; the probe
// reports -100 if the function cannot be found at all.
TEST_F(Stub, SoundLibraryMutexesAndChildren) {
  ProbeRun run = Run({"mutex:recursive", "mutex:plain", "start-child"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  EXPECT_EQ(run.results["mutex:recursive"], "0");
  EXPECT_EQ(run.results["mutex:plain"], std::to_string(EBUSY));
  EXPECT_EQ(run.results["start-child"], "-1");
}

TEST_F(Stub, AStackOfUnknownSizeIsTheDefaultOnTheMainThreadAndFatalElsewhere) {
  ProbeRun main = Run({"stack:main", "stack:default"});
  ASSERT_TRUE(WIFEXITED(main.status) && WEXITSTATUS(main.status) == 0) << main.status << " " << main.err;
  // Without this check the comparison below would also hold if both sizes were 0.
  EXPECT_NE(main.results["stack:default"], "0");
  EXPECT_EQ(main.results["stack:main"], main.results["stack:default"]);

  // Needs a run of its own, since the abort ends the whole process and not just the thread.
  ProbeRun thread = Run({"stack:thread"});
  ASSERT_TRUE(WIFSIGNALED(thread.status)) << thread.status;
  EXPECT_EQ(WTERMSIG(thread.status), SIGABRT);
  // MatchesRegex must match the entire text, so nothing else may have been written to standard
  // error.
  EXPECT_THAT(thread.err, ::testing::MatchesRegex("ERROR: Got a 0 stack size when pid = [0-9]+ != tid = [0-9]+\n"));
}

// The stub checks its variables in its constructor, which runs before main. The probe therefore
// dies by SIGABRT without carrying out its command.
TEST_F(Stub, AMissingSocketVariableAbortsBeforeTheProgramRuns) {
  struct Case {
    const char* dropped;
    const char* message;
  } cases[] = {
      {"VESK_STUB_SOCKS_SOCKET=", "ERROR: `VESK_STUB_SOCKS_SOCKET` enviornment variable not set.\n"},
      {"VESK_STUB_CONTROL_SOCKET=", "ERROR: `VESK_STUB_CONTROL_SOCKET` enviornment variable not set.\n"},
  };
  // Run() reads the member `env`, so each round rebuilds it from this copy with just one variable
  // missing.
  std::vector<std::string> full = env;
  for (const auto& c : cases) {
    env.clear();
    for (const auto& e : full) {
      if (!e.starts_with(c.dropped)) env.push_back(e);
    }
    ProbeRun run = Run({"tcp:127.0.0.1:9150"});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.dropped << " " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT) << c.dropped;
    // Compared byte for byte: the message in the stub and the one in this table have to change
    // together.
    EXPECT_EQ(run.err, c.message);
    EXPECT_TRUE(run.results.empty()) << c.dropped;
  }
}

}  // namespace
}  // namespace cloistra
