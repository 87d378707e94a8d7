// A client in a real container, as a browser launch sets it up: the
// surrogate's socket bound as display :0, the crafted authority as its only
// one, its own host name and no network.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "x11/display.h"
#include "x11/testutil/testutil.h"
#include "x11/xauth.h"

namespace cloistra::x11 {
namespace {

TEST(ContainerTest, ClientInContainerReachesDisplayZeroWithCraftedCookie) {
  if (!FileExists("/usr/bin/bwrap") || std::system("command -v Xvfb xdpyinfo >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bwrap, Xvfb or xdpyinfo missing";
  }
  std::string dir = fmt::format("/tmp/cloistra-x11-container-{}-{}", getuid(), getpid());
  ASSERT_TRUE(MkdirAll(dir, 0700));
  const std::string cookie = "fedcba9876543210";
  std::string serverAuth = dir + "/server.xauth";
  ASSERT_TRUE(WriteFileAtomic(serverAuth,
                              *EncodeAuthorityEntry({kFamilyLocal, "any", "0", "MIT-MAGIC-COOKIE-1", cookie}), 0600));
  auto xvfb = testing::Xvfb::Start({"-auth", serverAuth});
  ASSERT_TRUE(xvfb) << xvfb.error().What();

  // The user's own authority file, as a desktop session leaves it.
  std::string userAuth = dir + "/user.xauth";
  ASSERT_TRUE(WriteFileAtomic(userAuth,
                              *EncodeAuthorityEntry({kFamilyLocal, testing::Hostname(),
                                                     std::to_string((*xvfb)->Number()), "MIT-MAGIC-COOKIE-1", cookie}),
                              0600));
  const char* oldXauth = getenv("XAUTHORITY");
  std::string saved = oldXauth ? oldXauth : "";
  setenv("XAUTHORITY", userAuth.c_str(), 1);
  auto x = SandboxedX11::New((*xvfb)->Display(), "box", dir + "/xorg");
  ASSERT_TRUE(x) << x.error().What();
  ASSERT_FALSE(x->Xauthority.empty());
  auto launched = x->LaunchSurrogate();
  if (oldXauth)
    setenv("XAUTHORITY", saved.c_str(), 1);
  else
    unsetenv("XAUTHORITY");
  ASSERT_TRUE(launched) << launched.error().What();
  std::string crafted = dir + "/crafted.xauth";
  ASSERT_TRUE(WriteFileAtomic(crafted, x->Xauthority, 0600));

  auto container = [&](const std::string& hostname, const std::string& prog) {
    return fmt::format(
        "/usr/bin/bwrap --ro-bind / / --dev /dev --tmpfs /tmp --dir /tmp/.X11-unix --bind {} /tmp/.X11-unix/X0 "
        "--ro-bind {} /tmp/.Xauthority --unshare-all --hostname {} --die-with-parent --setenv DISPLAY {} "
        "--setenv XAUTHORITY /tmp/.Xauthority {}",
        x->Socket(), crafted, hostname, x->Display, prog);
  };
  auto ok = testing::Shell(container("box", "xdpyinfo -queryExtensions"));
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("MIT-SHM  (opcode: 0)"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("XTEST  (opcode: 0)"), std::string::npos) << ok.output;
  EXPECT_EQ(ok.output.find("RENDER  (opcode: 0)"), std::string::npos) << ok.output;

  // Under another host name the crafted entry does not apply, and the
  // server, which needs the cookie, refuses the client.
  auto refused = testing::Shell(container("elsewhere", "xdpyinfo"));
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("unable to open display"), std::string::npos) << refused.output;

  x->Surrogate->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cloistra::x11
