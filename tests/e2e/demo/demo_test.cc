// The README's main job, as a newcomer without a display runs it: the demo
// driver installs from the local mirror through the real launcher's
// dialogs, launches the browser in its container and checks what it shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/fsutil.h"

namespace cloistra::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Demo, HeadlessRunInstallsLaunchesAndShowsThePageInTheSandbox) {
  if (::geteuid() == 0) GTEST_SKIP() << "the launcher refuses root; the _as_user run is this test";
  if (!DirExists(CLOISTRA_TEST_FULL_RELEASE_DOCROOT))
    GTEST_SKIP() << "no release of the full stand-in tree (needs firefox-esr)";
  char tmpl[] = "/tmp/cloistra-demo-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = tmpl;
  // Headless: a display in the environment must not be used.
  const std::string cmd = fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY '{}' --out '{}' > '{}/output' 2>&1",
                                      CLOISTRA_DEMO, out, out);
  int st = std::system(cmd.c_str());
  const std::string output = ReadFile(out + "/output").value_or("");
  const std::string report = ReadFile(out + "/report.txt").value_or("");
  const std::string log = ReadFile(out + "/launcher.log").value_or("");
  ASSERT_TRUE(WIFEXITED(st)) << output;
  EXPECT_EQ(WEXITSTATUS(st), 0) << output << "\nlauncher log:\n" << log;

  // Every step and check is in the report, passed, in the order a user
  // meets them.
  std::size_t at = 0;
  for (const char* step : {"display", "mirror", "page", "launcher", "install dialog", "install",
                           "configuration dialog", "launch", "browser window", "page shown", "check  browser seccomp",
                           "check  browser net namespace", "check  daemon stream", "browser closed"}) {
    SCOPED_TRACE(step);
    auto line = report.find(std::string(step) + ": ", at);
    ASSERT_NE(line, std::string::npos) << report;
    auto begin = report.rfind('\n', line) + 1;
    EXPECT_EQ(report.substr(begin, 3), "ok ") << report.substr(begin, report.find('\n', line) - begin);
    at = line;
  }
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  EXPECT_NE(report.find("\nresult: ok after "), std::string::npos) << report;
  EXPECT_NE(report.find("Seccomp: 2"), std::string::npos) << report;

  // The screenshot is a PNG of the whole screen.
  const std::string png = ReadFile(out + "/browser.png").value_or("");
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The fresh home goes with the run.
  const std::string marker = "with the fresh home ";
  auto home = report.find(marker);
  ASSERT_NE(home, std::string::npos) << report;
  home += marker.size();
  const std::string path = report.substr(home, report.find('\n', home) - home);
  EXPECT_TRUE(path.starts_with("/tmp/cloistra-demo-")) << path;
  EXPECT_FALSE(FileExists(path)) << path;
  if (!HasFailure()) fs::remove_all(out);
}

}  // namespace
}  // namespace cloistra::e2e
