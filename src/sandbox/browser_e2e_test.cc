// A current browser (Debian's firefox-esr) in a container under the
// browser filter, with no network and exactly its libraries: it must render
// a page from a local file.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chan.h"
#include "core/fsutil.h"
#include "dynlib/dynlib.h"
#include "sandbox/rivara.h"
#include "sandbox/seccomp.h"
#include "sandbox/testdata/capture_sink.h"

namespace cloistra::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirefoxDir = "/usr/lib/firefox-esr";

TEST(Browser, RendersALocalPageUnderTheBrowserFilter) {
  std::string program = JoinPath(kFirefoxDir, "firefox-esr");
  if (!FileExists(program) || !FileExists(kBwrapPath)) GTEST_SKIP() << "needs firefox-esr and bwrap";
  // The process id keeps concurrent runs apart; the removal that follows clears what an earlier
  // process with the same id may have left.
  std::string host = (fs::temp_directory_path() / fmt::format("browser-e2e-{}", ::getpid())).string();
  fs::remove_all(host);
  fs::create_directories(host + "/profile");
  // A page that is one colour edge to edge, so one pixel tells it rendered.
  std::ofstream(host + "/page.html")
      << "<!DOCTYPE html><html><body style=\"margin:0;background:#00c040\">"
         "<div style=\"height:100vh\">cloistra</div></body></html>";

  auto b = newRivara();
  ASSERT_TRUE(b) << b.error().What();
  rivara r = std::move(*b);
  r.seccompFn = installVeskBrowserSeccompProfile;
  auto cache = dynlib::LoadCache();
  ASSERT_TRUE(cache) << cache.error().What();
  std::vector<std::string> binaries = {program};
  // The browser's own shared objects are resolved along with the program, so a library needed by
  // just one of them reaches the container too.
  for (const auto& e : fs::directory_iterator(kFirefoxDir)) {
    if (e.path().extension() == ".so") binaries.push_back(e.path().string());
  }
  // Directory order is unspecified, so the list is sorted; starting at the second element keeps
  // the program first.
  std::sort(binaries.begin() + 1, binaries.end());
  // This also turns off standardLibs, so plan() no longer binds the host's whole /usr/lib and a
  // library missed here is really absent.
  auto st = r.appendLibraries(*cache, binaries, {}, kFirefoxDir, nullptr);
  ASSERT_TRUE(st) << st.error().What();
  r.roBind(kFirefoxDir, kFirefoxDir);
  // The last argument makes the bind optional: a host without this directory skips it instead of
  // failing the plan.
  r.roBind("/etc/fonts", "/etc/fonts", true);
  r.roBind("/usr/share/fonts", "/usr/share/fonts", true);
  // Writable, since both the profile and the screenshot are written below it.
  r.bind(host, "/home/amnesia/out");
  r.setenv("LD_LIBRARY_PATH", std::string(kFirefoxDir) + ":/usr/lib");
  r.setenv("MOZ_HEADLESS_WIDTH", "320");
  r.setenv("MOZ_HEADLESS_HEIGHT", "240");
  auto out = std::make_shared<CaptureSink>();
  r.stdoutSink = r.stderrSink = out;
  r.cmd = program;
  r.cmdArgs = {"--headless", "--no-remote", "--profile", "/home/amnesia/out/profile", "--window-size", "320,240",
               "--screenshot", "/home/amnesia/out/shot.png", "file:///home/amnesia/out/page.html"};
  auto proc = r.run();
  ASSERT_TRUE(proc) << proc.error().What();
  // The browser ends by itself once the screenshot is written.
  auto waiter = std::make_shared<Chan<int>>(1);
  // Wait() has no time limit, so it runs in a thread of its own that shares ownership of the
  // process and channel and may outlive the test.
  std::thread([p = *proc, waiter] {
    (void)p->Wait();
    waiter->TrySend(0);
  }).detach();
  bool ended = waiter->RecvFor(std::chrono::seconds(120)).has_value();
  // Killed before the assertion below can return, so a hung browser is not left running.
  if (!ended) (*proc)->Kill();
  std::string output = out->Text(std::chrono::seconds(5));
  ASSERT_TRUE(ended) << "the browser did not end; its output:\n" << output;

  GError* err = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file((host + "/shot.png").c_str(), &err);
  ASSERT_NE(shot, nullptr) << (err ? err->message : "") << "\nbrowser output:\n" << output;
  int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  EXPECT_GT(w, 100);
  EXPECT_GT(h, 100);
  int n = gdk_pixbuf_get_n_channels(shot);
  // Samples the middle column three quarters down, clear of the text at the top left. At 320 by
  // 240 that is row 180, column 160. Rows may be padded, hence the rowstride rather than width
  // times channels.
  const guchar* px = gdk_pixbuf_get_pixels(shot) + (h * 3 / 4) * gdk_pixbuf_get_rowstride(shot) + (w / 2) * n;
  EXPECT_EQ(px[0], 0x00);
  EXPECT_EQ(px[1], 0xc0);
  EXPECT_EQ(px[2], 0x40);
  g_object_unref(shot);
  fs::remove_all(host);
}

}  // namespace
}  // namespace cloistra::sandbox
