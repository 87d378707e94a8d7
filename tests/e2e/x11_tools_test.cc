// The standard X tools through `cloistra-diag x11-proxy` in front of a real Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/fsutil.h"
#include "x11/extensions.h"
#include "x11/testutil/testutil.h"

extern char** environ;

namespace cloistra::x11 {
namespace {

testing::ShellResult run(const std::string& display, const std::string& cmd) {
  return testing::Shell("DISPLAY=" + display + " " + cmd);
}

// Extension name to opcode, as xdpyinfo -queryExtensions prints them.
std::map<std::string, int> extensionOpcodes(const std::string& xdpyinfo) {
  std::map<std::string, int> m;
  static const std::regex line(R"(^\s+(\S.*?)\s+\(opcode: (\d+))");
  std::istringstream in(xdpyinfo);
  for (std::string l; std::getline(in, l);) {
    std::smatch s;
    if (std::regex_search(l, s, line)) m[s[1]] = std::stoi(s[2]);
  }
  return m;
}

bool whitelisted(const std::string& name) {
  return std::find(extensionWhitelist.begin(), extensionWhitelist.end(), name) != extensionWhitelist.end();
}

// Whether the server's keyboard state has the left Shift key down.
std::optional<bool> shiftDown(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::optional<bool> down;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    if (map && keys) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      for (int k = 0; k < count && !down; ++k) {
        if (syms[k * map->keysyms_per_keycode] == 0xffe1) {  // Shift_L
          int code = setup->min_keycode + k;
          down = (keys->keys[code / 8] >> (code % 8) & 1) != 0;
        }
      }
    }
    std::free(map);
    std::free(keys);
  }
  xcb_disconnect(c);
  return down;
}

class ToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v Xvfb xdpyinfo xprop xwininfo xdotool >/dev/null 2>&1") != 0) return;
    auto x = testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb = x->release();
    auto slot = testing::DisplaySlot::Reserve();
    ASSERT_TRUE(slot) << slot.error().What();
    proxy = slot->release();
    logPath = fmt::format("/tmp/cloistra-x11-tools-{}-{}.log", getuid(), getpid());
    std::string display = xvfb->Display(), socket = proxy->SocketPath();
    std::vector<std::string> args = {CLOISTRA_DIAG, "x11-proxy", "--display", display, "--socket", socket};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&diagPid, CLOISTRA_DIAG, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && !FileExists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(FileExists(socket)) << *ReadFile(logPath);
  }
  static void TearDownTestSuite() {
    if (diagPid > 0) {
      kill(diagPid, SIGKILL);
      waitpid(diagPid, nullptr, 0);
    }
    delete proxy;
    delete xvfb;
    std::remove(logPath.c_str());
  }
  void SetUp() override {
    if (xvfb == nullptr) GTEST_SKIP() << "Xvfb or the X tools are not installed";
  }

  static inline testing::Xvfb* xvfb = nullptr;
  static inline testing::DisplaySlot* proxy = nullptr;
  static inline pid_t diagPid = -1;
  static inline std::string logPath;
};

TEST_F(ToolsTest, XdpyinfoFindsOnlyWhitelistedExtensions) {
  auto viaProxy = run(proxy->Display(), "xdpyinfo -queryExtensions");
  auto viaServer = run(xvfb->Display(), "xdpyinfo -queryExtensions");
  ASSERT_EQ(viaProxy.status, 0) << viaProxy.output;
  ASSERT_EQ(viaServer.status, 0) << viaServer.output;
  auto proxied = extensionOpcodes(viaProxy.output), real = extensionOpcodes(viaServer.output);
  ASSERT_FALSE(real.empty());
  for (const auto& [name, opcode] : real) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(proxied.contains(name));  // the list itself is not filtered
    EXPECT_EQ(proxied[name], whitelisted(name) ? opcode : 0);
  }
  for (const char* hidden : {"MIT-SHM", "XTEST"}) {
    EXPECT_GT(real[hidden], 0) << hidden;
    EXPECT_EQ(proxied[hidden], 0) << hidden;
  }
}

TEST_F(ToolsTest, OrdinaryClientsWork) {
  auto xwininfo = run(proxy->Display(), "xwininfo -root");
  EXPECT_EQ(xwininfo.status, 0) << xwininfo.output;
  EXPECT_NE(xwininfo.output.find("Width: 640"), std::string::npos) << xwininfo.output;
  auto set = run(proxy->Display(), "xprop -root -format CLOISTRA_TEST 8s -set CLOISTRA_TEST through-surrogate");
  EXPECT_EQ(set.status, 0) << set.output;
  auto get = run(xvfb->Display(), "xprop -root CLOISTRA_TEST");
  EXPECT_NE(get.output.find("\"through-surrogate\""), std::string::npos) << get.output;
}

TEST_F(ToolsTest, XdotoolCannotInjectInput) {
  ASSERT_EQ(shiftDown(xvfb->Display()), false);
  // The same tool against the server itself does press the key, so the
  // check below can tell.
  ASSERT_EQ(run(xvfb->Display(), "xdotool keydown Shift_L").status, 0);
  EXPECT_EQ(shiftDown(xvfb->Display()), true);
  ASSERT_EQ(run(xvfb->Display(), "xdotool keyup Shift_L").status, 0);
  ASSERT_EQ(shiftDown(xvfb->Display()), false);

  auto r = run(proxy->Display(), "xdotool keydown Shift_L");
  EXPECT_NE(r.output.find("XTEST extension unavailable"), std::string::npos) << r.output;
  EXPECT_EQ(shiftDown(xvfb->Display()), false);
  // Nothing crashed: the proxy still serves and still runs.
  EXPECT_EQ(run(proxy->Display(), "xwininfo -root").status, 0);
  EXPECT_EQ(kill(diagPid, 0), 0);
}

// Who may connect to the display is not a contained client's to change:
// the server lets any client on its machine do it, the proxy being one, and
// a display open to every local user is one they can type into with XTEST.
TEST_F(ToolsTest, XhostCannotOpenTheDisplay) {
  auto before = run(xvfb->Display(), "xhost");
  ASSERT_EQ(before.status, 0) << before.output;
  ASSERT_NE(before.output.find("access control enabled"), std::string::npos) << before.output;
  for (const char* cmd : {"xhost +", "xhost +SI:localuser:nobody"}) {
    SCOPED_TRACE(cmd);
    (void)run(proxy->Display(), cmd);
    auto after = run(xvfb->Display(), "xhost");
    EXPECT_EQ(after.output, before.output);
  }
  EXPECT_EQ(run(proxy->Display(), "xwininfo -root").status, 0);
}

TEST_F(ToolsTest, TheProxySocketIsTheUsersAlone) {
  struct stat st{};
  ASSERT_EQ(::stat(proxy->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The unprivileged test user, first as the socket's mode has it, then with
  // the mode opened wide, where only the proxy's check of the peer's uid
  // stands in the way.
  const std::string other = std::string(CLOISTRA_RUN_AS_TEST_USER) + " /usr/bin/xdpyinfo -display " +
                            proxy->Display() + " 2>&1";
  auto refused = testing::Shell(other);
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("unable to open display"), std::string::npos) << refused.output;
  ASSERT_EQ(::chmod(proxy->SocketPath().c_str(), 0666), 0);
  auto dropped = testing::Shell(other);
  ASSERT_EQ(::chmod(proxy->SocketPath().c_str(), 0600), 0);
  // The proxy closes the connection unanswered; whether the client reads the
  // end first ("unable to open display") or its setup write hits the closed
  // socket (SIGPIPE, nothing printed) is a race, but it never gets a display.
  EXPECT_NE(dropped.status, 0) << dropped.output;
  EXPECT_EQ(dropped.output.find("vendor string"), std::string::npos) << dropped.output;
  // The user's own clients are still served.
  EXPECT_EQ(run(proxy->Display(), "xdpyinfo >/dev/null").status, 0);
}

// Last in the file: it stops the proxy.
TEST_F(ToolsTest, ASecondProxyTakesNothingOver) {
  const std::string file = fmt::format("/tmp/cloistra-x11-tools-file-{}-{}", getuid(), getpid());
  ASSERT_TRUE(WriteFileAtomic(file, "user data", 0600));
  struct Case {
    std::string socket, error;
  } cases[] = {
      {proxy->SocketPath(), "a server is listening there already"},
      {file, "not a socket, left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    // A proxy that took the path would serve until stopped.
    auto r = testing::Shell(
        fmt::format("timeout 10 {} x11-proxy --display {} --socket {} 2>&1", CLOISTRA_DIAG, xvfb->Display(), c.socket));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
  }
  EXPECT_EQ(ReadFile(file).value_or(""), "user data");
  std::remove(file.c_str());
  // The first proxy still serves its socket.
  EXPECT_EQ(run(proxy->Display(), "xdpyinfo >/dev/null").status, 0);
}

TEST_F(ToolsTest, ProxyStopsOnSigterm) {
  ASSERT_EQ(kill(diagPid, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(waitpid(diagPid, &st, 0), diagPid);
  diagPid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(FileExists(proxy->SocketPath()));
  std::string log = *ReadFile(logPath);
  EXPECT_NE(log.find("sandbox: X11: Launching surrogate"), std::string::npos) << log;
}

}  // namespace
}  // namespace cloistra::x11
