// `cloistra-diag dialog` on a private Xvfb, answered from the keyboard as a
// user would: the answer and the configuration it would save are printed,
// and a bad value in the configuration dialog is refused with its message.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x11/testutil/testutil.h"

namespace cloistra {
namespace {

using ::testing::HasSubstr;
using x11::testing::Shell;

// Drives the launcher's dialogs as a separate process on a private X server, presses Alt+O in them
// with xdotool, and checks the exit status and what was printed. SetUp gives each test its own
// display and empty home, and answerOk joins the two into one shell command. A test that wants
// stored settings must write them into that home before it calls answerOk, since the program is
// started there.
class DiagDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or failed assertion here ends SetUp early but TearDown still runs, which is why
    // TearDown checks that home_ was set.
    if (std::system("command -v Xvfb xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb and xdotool";
    auto x = x11::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb_ = std::move(*x);
    char tmpl[] = "/tmp/cloistra-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ + "/run");
    // create_directories obeys the umask; a runtime directory has to be accessible to its owner
    // alone, so the mode is set to 0700 explicitly.
    std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  // Shows `which`, presses OK (its mnemonic) once the window `title` is up.
  x11::testing::ShellResult answerOk(const std::string& which, const std::string& search) {
    std::string env = "env -i PATH=/usr/bin:/bin HOME=" + home_ + " XDG_RUNTIME_DIR=" + home_ +
                      "/run NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory DISPLAY=" + xvfb_->Display() + " ";
    // The key press goes to the background first because the dialog command blocks until it is
    // answered; --sync makes xdotool wait for the window to appear.
    std::string press = "(DISPLAY=" + xvfb_->Display() + " timeout 20 xdotool search --sync --onlyvisible " + search +
                        " windowfocus --sync key alt+o >/dev/null 2>&1 &) ; ";
    // If no key arrives, timeout ends the program with status 124, which matches neither 0 nor 1
    // expected by the tests.
    return Shell(press + env + "timeout 30 " CLOISTRA_DIAG " dialog " + which + " 2>/dev/null");
  }
  std::unique_ptr<x11::testing::Xvfb> xvfb_;
  std::string home_;
};

TEST_F(DiagDialog, InstallDialogAnsweredOkPrintsTheChoice) {
  auto r = answerOk("install", "--name 'Cloistra Installation'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("result: ok\n"));
  EXPECT_THAT(r.output, HasSubstr("\"channel\":\"release\",\"locale\":\"en-US\""));
}

TEST_F(DiagDialog, ConfigDialogRefusesAHostNameAsProxyAddress) {
  std::filesystem::create_directories(home_ + "/.config/cloistra");
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the dialog starts.
  std::ofstream(home_ + "/.config/cloistra/cloistra.json")
      << R"({"vesk":{"useProxy":true,"proxyType":"SOCKS 5","proxyAddress":"localhost","proxyPort":"1080"}})";
  auto r = answerOk("config", "--class cloistra-diag");
  EXPECT_EQ(r.status, 1) << r.output;
  // The answer is still printed as ok; the refusal shows in the error line after it and in status
  // 1.
  EXPECT_THAT(r.output, HasSubstr("result: ok\nerror: Malformed proxy address: 'localhost'\n"));
}

TEST_F(DiagDialog, ConfigDialogAnsweredOkPrintsWhatItWouldSave) {
  std::filesystem::create_directories(home_ + "/.config/cloistra");
  std::ofstream(home_ + "/.config/cloistra/cloistra.json")
      << R"({"vesk":{"useProxy":true,"proxyType":"SOCKS 5","proxyAddress":"127.0.0.1","proxyPort":"1080"}})";
  auto r = answerOk("config", "--class cloistra-diag");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("\"useProxy\":true,\"proxyType\":\"SOCKS 5\",\"proxyAddress\":\"127.0.0.1\""));
}

}  // namespace
}  // namespace cloistra
