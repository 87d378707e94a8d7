// `cloistra-diag doctor` as a user meets it: on a host that has what the
// launcher needs it finds nothing wrong, and in a container where user
// namespaces are off it names that with its fix, as does a container that
// fails to start there.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x11/testutil/testutil.h"

namespace cloistra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using x11::testing::Shell;

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "needs bwrap";
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb";
    auto x = x11::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb_ = std::move(*x);
    char tmpl[] = "/tmp/cloistra-doctor-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ + "/run");
    std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);
    env_ = "env -i PATH=/usr/bin:/bin HOME=" + home_ + " XDG_RUNTIME_DIR=" + home_ + "/run DISPLAY=" +
           xvfb_->Display() + " ";
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  std::unique_ptr<x11::testing::Xvfb> xvfb_;
  std::string home_, env_;
};

TEST_F(Doctor, FindsNothingWrongOnAHostThatHasEverything) {
  auto r = Shell(env_ + CLOISTRA_DIAG " doctor");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr("problem"))) << r.output;
  for (const char* item : {"user namespaces", "bubblewrap", "seccomp", "Landlock", "X display", "runtime directory",
                           "PulseAudio", "disk space"}) {
    EXPECT_THAT(r.output, HasSubstr(item)) << r.output;
  }
  EXPECT_THAT(r.output, HasSubstr("ok       X display: DISPLAY " + xvfb_->Display())) << r.output;
}

TEST_F(Doctor, NamesUserNamespacesSwitchedOffAndTheFix) {
  auto r = Shell(env_ + "/usr/bin/bwrap --unshare-user --disable-userns --ro-bind / / --dev /dev --proc /proc -- " +
                 CLOISTRA_DIAG " doctor");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("problem  user namespaces: user namespaces are switched off")) << r.output;
  EXPECT_THAT(r.output, HasSubstr("fix: sudo sysctl -w user.max_user_namespaces=15000")) << r.output;
  // The rest of the host is as good in there as outside.
  EXPECT_THAT(r.output, HasSubstr("ok       bubblewrap")) << r.output;
}

// A container that cannot start says why the host refused it and how to
// mend that, without the user having to run the doctor.
TEST_F(Doctor, AContainerThatCannotStartCarriesTheFix) {
  auto r = Shell(env_ + "/usr/bin/bwrap --unshare-user --disable-userns --ro-bind / / --dev /dev --proc /proc -- " +
                 CLOISTRA_DIAG " run -- /bin/true");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("sandbox: bubblewrap exited unexpectedly\nhost check: user namespaces: ")) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Fix: sudo sysctl -w user.max_user_namespaces=15000")) << r.output;
}

TEST_F(Doctor, NamesAMissingDisplayAndRuntimeDirectory) {
  auto r = Shell("env -i PATH=/usr/bin:/bin HOME=" + home_ + " " CLOISTRA_DIAG " doctor");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("problem  X display: DISPLAY is not set")) << r.output;
  EXPECT_THAT(r.output, HasSubstr("problem  runtime directory: XDG_RUNTIME_DIR is not set")) << r.output;
}

}  // namespace
}  // namespace cloistra
