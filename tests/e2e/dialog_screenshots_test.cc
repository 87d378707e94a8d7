// Every dialog of the launcher as `cloistra-diag dialog` shows it on a
// private Xvfb: each one appears, is drawn, and closing it as a window
// manager does gives its answer. The captures are kept as test artefacts;
// with CLOISTRA_SCREENSHOTS_DIR set they are also written there under
// their plain names (scripts/screenshots makes docs/screenshots this way).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/child_testing.h"
#include "core/fsutil.h"
#include "gtk/testutil/screen.h"
#include "x11/testutil/testutil.h"

namespace cloistra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ui::testing::Geometry;
using ui::testing::Screen;

const char* kHardened =
    "The hardened bundle has been discontinued, and the installation of a supported bundle is required.\n\n"
    "WARNING: The install process will delete the existing bundle, including bookmarks and downloads.  Backup all "
    "data you wish to preserve before continuing.";

class DialogScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = x11::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb = std::move(*x);
    auto s = Screen::Open(xvfb->Display());
    ASSERT_TRUE(s) << s.error().What();
    screen = std::move(*s);
    char tmpl[] = "/tmp/cloistra-shots-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    ASSERT_TRUE(MkdirAll(home + "/run", 0700));
  }
  void TearDown() override {
    screen.reset();
    xvfb.reset();
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }

  pid_t show(const std::vector<std::string>& dialogArgs) {
    std::vector<std::string> args = {CLOISTRA_DIAG, "dialog"};
    args.insert(args.end(), dialogArgs.begin(), dialogArgs.end());
    std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", "DISPLAY=" + xvfb->Display(),
                                    "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
    auto pid = testutil::SpawnWith(args, env, {home + "/stdout", home + "/stderr"});
    EXPECT_TRUE(pid) << std::strerror(pid.error());
    return pid.value_or(-1);
  }

  // The exit status, or -1 after `limit` (the program is then killed).
  static int reap(pid_t pid, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  std::unique_ptr<x11::testing::Xvfb> xvfb;
  std::unique_ptr<Screen> screen;
  std::string home;
};

TEST_F(DialogScreenshots, EveryDialogIsDrawnAndClosingItAnswers) {
  struct Case {
    const char* name;  // of the picture
    std::vector<std::string> args;
    const char* title;   // the window's, "" for a message box
    int minWidth;        // the dialog's size at least
    int minHeight;
    const char* answer;  // what closing it gives
  } cases[] = {
      {"install-dialog", {"install"}, "Cloistra Installation", 420, 260, "result: cancel\n"},
      {"config-dialog", {"config"}, "cloistra-diag", 480, 460, "result: cancel\n"},
      {"progress-dialog", {"progress", "Connecting to the Vesk network."}, "Launching Vesk Browser", 300, 100,
       "result: cancel\n"},
      {"error-dialog", {"error", "Failed to launch Vesk Browser: vesk process appears to have crashed."}, "", 200, 80,
       "result: ok\n"},
      {"question-dialog", {"ask", kHardened}, "", 200, 80, "result: cancel\n"},
  };
  const char* outDir = std::getenv("CLOISTRA_SCREENSHOTS_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<xcb_window_t> before;
    for (const auto& g : screen->TopLevels()) before.insert(g.id);
    pid_t pid = show(c.args);
    ASSERT_GT(pid, 0);
    std::optional<Geometry> w;
    for (auto end = Clock::now() + 20s; !w && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      for (const auto& g : screen->TopLevels())
        if (!before.count(g.id) && screen->Title(g.id) == c.title && g.width > 50) w = g;
    }
    ASSERT_TRUE(w) << ReadFile(home + "/stderr").value_or("");
    // Drawn in full: the text, images and buttons are in place.
    std::this_thread::sleep_for(800ms);
    auto cap = screen->Grab(*w);
    ASSERT_TRUE(cap);
    EXPECT_GE(w->width, c.minWidth);
    EXPECT_GE(w->height, c.minHeight);
    EXPECT_GT(cap->CountOther(w->x, w->y, w->width, w->height, cap->At(w->x + 2, w->y + 2), 8), 300)
        << "the dialog is one flat colour";
    // Below any frame's border, which would pass for a button's top.
    EXPECT_FALSE(cap->ButtonsIn(w->x, w->y + w->height - 44, w->width, 44).empty()) << "no button drawn";
    EXPECT_TRUE(cap->Save(std::string("diag-") + c.name));
    if (outDir) {
      EXPECT_TRUE(cap->SaveAs(std::string(outDir) + "/" + c.name + ".png"));
    }
    screen->RequestClose(w->id);
    EXPECT_EQ(reap(pid, 10s), 0) << ReadFile(home + "/stderr").value_or("");
    EXPECT_THAT(ReadFile(home + "/stdout").value_or(""), HasSubstr(c.answer));
  }
}

}  // namespace
}  // namespace cloistra::e2e
