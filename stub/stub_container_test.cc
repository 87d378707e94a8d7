// The stub where the browser has it: preloaded from the asset store into a
// program in a container with no network under the browser's filter, the
// surrogate sockets bound in at the paths its variables name.
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "dynlib/dynlib.h"
#include "sandbox/rivara.h"
#include "sandbox/seccomp.h"
#include "sandbox/testdata/capture_sink.h"
#include "testdata/listener.h"

namespace cloistra {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

const std::string kProbe = STUB_PROBE_PATH;

TEST(StubInContainer, DaemonPortsReachTheBoundSurrogatesAndNothingElse) {
  if (!FileExists(sandbox::kBwrapPath)) GTEST_SKIP() << "no " << sandbox::kBwrapPath;
  std::string tmpl = (fs::temp_directory_path() / "stub-box-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer of `tmpl`.
  std::string dir = ::mkdtemp(tmpl.data());
  // Both sockets must exist and listen before the container starts: they are the sources of the
  // binds below, and connections wait in their backlog until Received() accepts them.
  stubtest::Listener socks(JoinPath(dir, "socks")), control(JoinPath(dir, "control"));

  auto b = sandbox::newRivara();
  ASSERT_TRUE(b) << b.error().What();
  sandbox::rivara r = std::move(*b);
  r.seccompFn = sandbox::installVeskBrowserSeccompProfile;
  auto cache = dynlib::LoadCache();
  ASSERT_TRUE(cache) << cache.error().What();
  ASSERT_TRUE(r.appendLibraries(*cache, {kProbe}, {}, "", nullptr));
  r.roBind(kProbe, kProbe);
  // These are the paths as seen inside the container. The stub's variables must name them, not the
  // host paths under `dir`, and the binds join the two.
  std::string socksPath = JoinPath(r.runtimeDir, "socks"), controlPath = JoinPath(r.runtimeDir, "control");
  r.setenv("VESK_STUB_CONTROL_SOCKET", controlPath);
  r.setenv("VESK_STUB_SOCKS_SOCKET", socksPath);
  r.bind(control.path, controlPath);
  r.bind(socks.path, socksPath);
  r.assetFile("/home/amnesia/.vbb_stub.so", "vbb_stub.so");
  r.setenv("LD_PRELOAD", "/home/amnesia/.vbb_stub.so");
  auto out = std::make_shared<sandbox::CaptureSink>();
  r.stdoutSink = r.stderrSink = out;
  r.cmd = kProbe;
  // The first two commands belong to the SOCKS socket and the third to the control socket. Port 80
  // is no daemon port, and socket:10:1:0 asks for an AF_INET6 stream socket.
  r.cmdArgs = {"tcp:127.0.0.1:9150", "gai:127.0.0.1:9150", "tcp:10.0.0.1:9151", "tcp:127.0.0.1:80",
               "socket:10:1:0"};
  auto proc = r.run();
  ASSERT_TRUE(proc) << proc.error().What();
  (void)(*proc)->Wait();

  std::map<std::string, std::string> got;
  for (const auto& line : out->Lines()) {
    // Output and errors share one sink, so lines without '=' are skipped. The result follows the
    // last '='.
    auto eq = line.rfind('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(got["tcp:127.0.0.1:9150"], "0");
  EXPECT_EQ(got["gai:127.0.0.1:9150"], "0");
  EXPECT_EQ(got["tcp:10.0.0.1:9151"], "0");
  // Both errors are set by the stub itself, before it calls the real connect or socket.
  EXPECT_EQ(got["tcp:127.0.0.1:80"], std::to_string(EHOSTUNREACH));
  EXPECT_EQ(got["socket:10:1:0"], std::to_string(EAFNOSUPPORT));
  // Received() reads each connection to its end, so it may run only after Wait() has seen the
  // probe finish.
  EXPECT_THAT(socks.Received(), UnorderedElementsAre("tcp:127.0.0.1:9150", "gai:127.0.0.1:9150"));
  EXPECT_THAT(control.Received(), UnorderedElementsAre("tcp:10.0.0.1:9151"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cloistra
