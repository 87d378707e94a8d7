// The daemon's and the updater's containers: their plans, and the updater
// run for real with the stand-in bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/fsutil.h"
#include "containers/containers.h"
#include "config/temphome_testing.h"
#include "releasegen/releasegen.h"
#include "sandbox/testdata/capture_sink.h"

namespace cloistra::containers {
namespace {

using config::TempHome;

using ::testing::Contains;
using ::testing::Not;

// True when `want` appears in `options` as one consecutive run.
bool hasRun(const std::vector<std::string>& options, const std::vector<std::string>& want) {
  return std::search(options.begin(), options.end(), want.begin(), want.end()) != options.end();
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = home.Load();
    ASSERT_TRUE(cfg);
    std::filesystem::create_directories(cfg->UserDataDir);
    std::filesystem::copy(CLOISTRA_TEST_BUNDLE_DIR, cfg->BundleInstallDir, std::filesystem::copy_options::recursive);
  }
  TempHome home;
  std::unique_ptr<config::Config> cfg;
};

TEST_F(ContainerTest, DaemonContainerLayout) {
  auto r = veskRivara(*cfg, "SocksPort x\n");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->landlockScope);
  auto plan = r->plan();
  ASSERT_TRUE(plan) << plan.error().What();
  const std::string veskDir = cfg->BundleInstallDir + "/Browser/VeskBrowser/Vesk";
  const std::string dataDir = cfg->BundleInstallDir + "/Browser/VeskBrowser/Data/Vesk";
  EXPECT_EQ(plan->argv, (std::vector<std::string>{"/usr/bin/bwrap", "--args", "3", "/home/amnesia/vesk/bin/vesk", "-f",
                                                  "/home/amnesia/vesk/etc/veskrc"}));
  EXPECT_TRUE(hasRun(plan->options, {"--dir", "/home/amnesia/vesk", "--ro-bind", veskDir, "/home/amnesia/vesk/bin",
                                     "--ro-bind", dataDir + "/geoip", "/home/amnesia/vesk/etc/geoip", "--ro-bind",
                                     dataDir + "/geoip6", "/home/amnesia/vesk/etc/geoip6", "--bind", cfg->VeskDataDir,
                                     "/home/amnesia/vesk/data", "--file", "4", "/home/amnesia/vesk/etc/veskrc"}));
  EXPECT_TRUE(hasRun(plan->options, {"--setenv", "LD_LIBRARY_PATH", "/home/amnesia/vesk/bin:/usr/lib"}));
  EXPECT_THAT(plan->options, Not(Contains("--unshare-net")));
  EXPECT_THAT(plan->options, Not(Contains("--proc")));
  EXPECT_GE(plan->seccompFd, 0);
  ASSERT_FALSE(plan->fileData.empty());
  EXPECT_EQ(plan->fileData[0], "SocksPort x\n");
  EXPECT_TRUE(DirExists(cfg->VeskDataDir));
}

TEST_F(ContainerTest, MissingDaemonFilesFailTheBuild) {
  std::filesystem::remove(cfg->BundleInstallDir + "/Browser/VeskBrowser/Data/Vesk/geoip6");
  auto r = veskRivara(*cfg, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "sandbox: roBind source does not exist: " + cfg->BundleInstallDir +
                                  "/Browser/VeskBrowser/Data/Vesk/geoip6");
}

// The updater's container writes the whole bundle; a link it leaves there
// would make bwrap bind the host file or directory it names into the
// daemon's container, which has the host's network.
TEST_F(ContainerTest, LinksPlantedInTheBundleAreNotBoundIntoTheDaemon) {
  namespace fs = std::filesystem;
  const std::string secret = home.root + "/secret";
  fs::create_directories(secret);
  std::ofstream(secret + "/key") << "not for the daemon";
  const std::string browser = cfg->BundleInstallDir + "/Browser";
  const std::string cases[] = {
      browser + "/VeskBrowser/Vesk",
      browser + "/VeskBrowser/Data/Vesk/geoip",
      browser + "/VeskBrowser/Data",
  };
  for (const std::string& link : cases) {
    SCOPED_TRACE(link);
    const std::string moved = home.root + "/moved";
    fs::rename(link, moved);
    // A directory stands in for a directory, the key for a file, so that
    // the binds themselves would find what they want.
    if (fs::is_directory(moved)) {
      fs::copy(moved, secret + "/copy", fs::copy_options::recursive);
      fs::create_directory_symlink(secret + "/copy", link);
    } else {
      fs::create_symlink(secret + "/key", link);
    }
    auto r = veskRivara(*cfg, "");
    if (r) {
      ADD_FAILURE() << "a link in the bundle was bound";
    } else {
      EXPECT_EQ(r.error().What(), "sandbox: bundle entry is a symbolic link: " + link);
    }
    fs::remove(link);
    fs::remove_all(secret + "/copy");
    fs::rename(moved, link);
  }
}

TEST_F(ContainerTest, UpdaterContainerLayout) {
  auto r = updateRivara(*cfg, "MAR1");
  ASSERT_TRUE(r) << r.error().What();
  auto plan = r->plan();
  ASSERT_TRUE(plan) << plan.error().What();
  const std::string browser = "/home/amnesia/cloistra/vesk-browser/Browser";
  EXPECT_EQ(plan->argv, (std::vector<std::string>{"/usr/bin/bwrap", "--args", "3", "/home/amnesia/cloistra/update/updater",
                                                  "/home/amnesia/cloistra/update", browser, browser}));
  EXPECT_TRUE(hasRun(plan->options, {"--bind", cfg->BundleInstallDir, "/home/amnesia/cloistra/vesk-browser", "--bind",
                                     cfg->UserDataDir + "/update", "/home/amnesia/cloistra/update"}));
  EXPECT_THAT(plan->options, Contains("--unshare-net"));
  EXPECT_THAT(plan->options, Contains("--proc"));
  EXPECT_TRUE(hasRun(plan->options, {"--chdir", browser}));
}

TEST_F(ContainerTest, UpdaterRunsInItsContainer) {
  const std::string staging = cfg->UserDataDir + "/update";
  // The stand-in updater applies a real archive to the bundle's Browser
  // directory, from inside the container.
  auto mar = releasegen::WriteMAR({{"updatev3.manifest", "type \"complete\"\nadd \"applied\"\n", 0644},
                                   {"applied", "by the updater", 0644}},
                                  {}, "release", "7.0.1");
  ASSERT_TRUE(mar) << mar.error().What();
  auto s = RunUpdate(*cfg, *mar);
  EXPECT_TRUE(s) << s.error().What();
  EXPECT_EQ(ReadFile(cfg->BundleInstallDir + "/Browser/applied").value_or(""), "by the updater");
  EXPECT_FALSE(FileExists(staging)) << "the staging directory goes after a success";

  auto bad = RunUpdate(*cfg, "not an archive");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "failed to apply update: failed: 7");
  EXPECT_EQ(ReadFile(staging + "/update.mar").value_or(""), "not an archive");
}

// A small threaded program of ours where the daemon runs, under each of the
// daemon's filters: condition variables with time-outs on both clocks,
// thread create and join, mutexes and a worker pool, as a daemon built on
// this C library uses them. A futex operation refused there makes the C
// library abort the program.
TEST_F(ContainerTest, ThreadedDaemonRunsUnderBothDaemonFilters) {
  const std::string veskBin = cfg->BundleInstallDir + "/Browser/VeskBrowser/Vesk/vesk";
  std::filesystem::copy_file(THREADED_DAEMON_PATH, veskBin, std::filesystem::copy_options::overwrite_existing);
  for (bool bridges : {false, true}) {
    SCOPED_TRACE(bridges ? "vesk-bridges" : "vesk");
    cfg->Vesk.SetUseBridges(bridges);
    auto r = veskRivara(*cfg, "");
    ASSERT_TRUE(r) << r.error().What();
    auto out = std::make_shared<sandbox::CaptureSink>();
    r->stdoutSink = r->stderrSink = out;
    auto proc = r->run();
    ASSERT_TRUE(proc) << proc.error().What();
    std::string text = out->Text(std::chrono::seconds(60));
    (void)(*proc)->Wait();
    EXPECT_THAT(out->Lines(), Contains("threads=ok")) << text;
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace cloistra::containers
