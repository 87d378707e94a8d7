// An update published while the browser runs, as a user on a desktop meets
// it: the installed bundle (13.0.1) with its browser running, the update
// service on the local mirror reached through the bundle's daemon, a real
// notification server on a private session bus. The background check finds
// the newer release and the notification offers "Restart Now"; choosing it
// brings the new release's files into use without any dialog. Without
// libnotify the launcher only logs the notice and runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "desktop.h"
#include "mirror.h"
#include "notify/testing/session_bus.h"
#include "releasegen/releasegen.h"

namespace cloistra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kChannel = "/veskbrowser/update_3/release/Linux_x86_64-gcc3/";
const std::string kInstalled = "13.0.1";  // what InstalledHome installs
const std::string kNew = "13.0.2";
const std::string kMarPath = "/dist/veskbrowser/13.0.2/vesk-browser-linux64-13.0.2_en-US.mar";
// Below the bundle's Browser directory, which the updater applies to.
const std::string kMarker = "release-13.0.2.txt";
const std::string kDaemonMarker = "VeskBrowser/Vesk/release-13.0.2.txt";
const std::string kUserJs = "VeskBrowser/Data/Browser/profile.default/user.js";
// Where the browser's container shows the bundle, and the daemon's its
// program's directory.
const std::string kContainerBrowser = "/home/amnesia/cloistra/vesk-browser/Browser/";
const std::string kContainerDaemon = "/home/amnesia/vesk/bin/";
const std::string kSummary = "A Vesk Browser update is available.";

std::string sha512Hex(const std::string& data) {
  unsigned char d[64];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha512(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UpdateWhileRunning : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!notify::testing::HaveTools()) GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbusmock";

    char tmpl[] = "/tmp/cloistra-e2e-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    docroot = tmpl;
    fs::permissions(docroot, fs::perms(0755));
    // The service knows the installed release and has nothing newer yet.
    ASSERT_TRUE(MkdirAll(docroot + kChannel + kInstalled, 0755));
    ASSERT_TRUE(WriteFileAtomic(docroot + kChannel + kInstalled + "/en-US", "<?xml version=\"1.0\"?>\n<updates/>\n", 0644));
    auto m = fixtures::Mirror::Start(fixtures::MirrorOptions::Serving(docroot));
    ASSERT_TRUE(m) << m.error().What();
    mirror = std::move(*m);

    // The daemon reaches the service's kerrow name on the mirror.
    daemonSwitches(fmt::format("--bootstrap-step-ms 20 --map-host updatesmirror.kerrow={}\n",
                               CLOISTRA_TEST_MIRROR_HTTP_PORT));
    ASSERT_TRUE(installed->SetHomepage(web.Url()));
    // The last check was 7170 seconds ago: the start does not check, and
    // the first background check follows 30 seconds after the browser starts
    // (its shortest delay).
    auto cfg = nlohmann::json::parse(ReadFile(configPath()).value_or("{}"));
    cfg["lastUpdateCheck"] = static_cast<std::int64_t>(std::time(nullptr)) - 7170;
    ASSERT_TRUE(WriteFileAtomic(configPath(), cfg.dump(), 0600));
    extraEnv.push_back("SSL_CERT_FILE=" + fixtures::TestPKI::CA());
  }
  void TearDown() override {
    Desktop::TearDown();
    server.reset();
    mirror.reset();
    std::error_code ec;
    if (!docroot.empty()) fs::remove_all(docroot, ec);
  }

  std::string configPath() const { return home + "/.config/cloistra/cloistra.json"; }
  nlohmann::json config() const { return nlohmann::json::parse(ReadFile(configPath()).value_or("{}")); }
  std::string manifestVersion() const {
    return nlohmann::json::parse(ReadFile(installed->data + "/manifest.json").value_or("{}")).value("version", "");
  }

  void startServer(const std::string& caps) {
    server = std::make_unique<notify::testing::Server>(caps);
    ASSERT_TRUE(server->ready());
    extraEnv.push_back("DBUS_SESSION_BUS_ADDRESS=" + server->Address());
  }

  // Publishes 13.0.2: a complete archive, signed with the deployment's
  // release key, that adds a file only this release has (beside the
  // browser and beside the daemon) and a profile whose start page is the
  // other page.
  void publish() {
    std::string userJs = ReadFile(installed->bundle + "/Browser/" + kUserJs).value_or("");
    ASSERT_NE(userJs, "");
    userJs += fmt::format("user_pref(\"browser.startup.homepage\", \"{}\");\n", web.Url("/other.html"));
    std::string key = ReadFile(std::string(TEST_DEPLOYMENT) + "/release_primary.key.pem").value_or("");
    ASSERT_NE(key, "");
    auto mar = releasegen::WriteMAR(
        {{"updatev3.manifest",
          fmt::format("type \"complete\"\nadd \"{}\"\nadd \"{}\"\nadd \"{}\"\n", kMarker, kDaemonMarker, kUserJs)},
         {kMarker, "13.0.2\n"},
         {kDaemonMarker, "13.0.2\n"},
         {kUserJs, userJs}},
        {key}, "release", kNew);
    ASSERT_TRUE(mar) << mar.error().What();
    ASSERT_TRUE(MkdirAll(fs::path(docroot + kMarPath).parent_path().string(), 0755));
    ASSERT_TRUE(WriteFileAtomic(docroot + kMarPath, *mar, 0644));
    std::string xml = fmt::format(
        "<?xml version=\"1.0\"?>\n<updates><update type=\"minor\" displayVersion=\"{0}\" appVersion=\"{0}\" "
        "platformVersion=\"{0}\" buildID=\"2\">\n<patch type=\"complete\" URL=\"{1}\" hashFunction=\"SHA512\" "
        "hashValue=\"{2}\" size=\"{3}\"/>\n</update></updates>\n",
        kNew, mirror->HTTPSURL(kMarPath), sha512Hex(*mar), mar->size());
    ASSERT_TRUE(WriteFileAtomic(docroot + kChannel + kInstalled + "/en-US", xml, 0644));
  }

  std::string processes() const {
    std::string out;
    for (const auto& [p, name] : descendants()) out += fmt::format("  {} {}\n", p, name);
    return out;
  }

  // Asks the browser `browser` (its first process) to close through its
  // window until it has gone, then gives the launcher its own time to end.
  // A browser asked while still busy with its start can take long to go on
  // a loaded machine: with about one processor to itself it was seen to need
  // 13 s and 19 s (1 s when idle), having taken 27 s and 18 s to start. It
  // gets as long as it is given to show its window; the launcher, whose part
  // is only to end once its browser has, gets 20 s from then. The launcher's
  // exit status, or -1 with `why` saying which of the two was still there.
  int closeBrowser(const Geometry& window, pid_t browser, std::string& why) {
    std::optional<Clock::time_point> gone;
    Clock::time_point nextRequest = Clock::now();
    const Clock::time_point end = Clock::now() + 90s;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (!gone && !testutil::ProcessRuns(browser)) gone = now;
      if (gone ? now >= *gone + 20s : now >= end) break;
      if (!gone && now >= nextRequest) {
        screen->RequestClose(window.id);
        nextRequest = now + 5s;
      }
      if (int status = waitExit(100ms); status >= 0) return status;
    }
    why = gone ? "the launcher still ran 20 s after its browser had gone"
               : "the browser still ran after 90 s of close requests";
    return -1;
  }

  // The log's lines from the first one holding `from` on.
  std::string logFrom(const std::string& from) const {
    std::string l = log();
    auto at = l.find(from);
    return at == std::string::npos ? "" : l.substr(at);
  }

  WebServer web;
  std::string docroot;
  std::unique_ptr<fixtures::Mirror> mirror;
  std::unique_ptr<notify::testing::Server> server;
};

TEST_F(UpdateWhileRunning, RestartNowAppliesTheUpdateAndRelaunchesWithoutADialog) {
  startServer("actions body");
  start();
  ASSERT_TRUE(logHas("launch: Complete.", 120s)) << log() << stderrText();
  const pid_t daemon1 = descendant("vesk"), browser1 = waitDescendant("firefox", 10s);
  ASSERT_GT(daemon1, 0) << processes();
  ASSERT_GT(browser1, 0) << processes();
  publish();
  auto window = browserWindow(90s);
  ASSERT_TRUE(window) << log();
  EXPECT_TRUE(covered(waitColour(*window, kPageColour, 60s, "update-before-browser"), *window, kPageColour));

  // The background check finds the release and the server shows the
  // notification with its button.
  auto deadline = Clock::now() + 120s;
  std::string calls;
  while (Clock::now() < deadline && (calls = server->Calls()).find(kSummary) == std::string::npos)
    std::this_thread::sleep_for(500ms);
  ASSERT_THAT(calls, HasSubstr(kSummary)) << log();
  EXPECT_THAT(calls, HasSubstr("Please restart to update to version 13.0.2."));
  EXPECT_THAT(calls, HasSubstr("['restart', 'Restart Now']"));
  EXPECT_THAT(log(), HasSubstr("update: An update is available: 13.0.2"));
  EXPECT_THAT(log(), HasSubstr("update: Displaying notification."));
  EXPECT_EQ(config().value("forceUpdate", false), true);
  EXPECT_EQ(manifestVersion(), kInstalled) << "nothing is applied before the user chooses";
  EXPECT_EQ(descendant("firefox"), browser1);

  // The user presses "Restart Now".
  server->Invoke(1, "restart");
  ASSERT_TRUE(logHas("update: Received notification action: restart", 20s)) << log();
  // Every window until the browser is back: progress and browser only.
  std::vector<std::string> titles;
  bool progressShot = false;
  for (auto end = Clock::now() + 180s; Clock::now() < end && count(log(), "launch: Complete.") < 2;
       std::this_thread::sleep_for(100ms)) {
    for (const auto& g : screen->TopLevels()) {
      std::string t = screen->Title(g.id);
      if (std::find(titles.begin(), titles.end(), t) == titles.end()) titles.push_back(t);
      // The progress dialog of the update, once it has had time to draw
      // the updater's step.
      if (t == "Launching Vesk Browser" && !progressShot &&
          log().find("update: Updating Vesk Browser.") != std::string::npos) {
        std::this_thread::sleep_for(400ms);
        if (auto cap = screen->Grab(g)) progressShot = cap->Save("update-progress").has_value();
      }
    }
  }
  ASSERT_EQ(count(log(), "launch: Complete."), 2u) << log() << stderrText();
  for (const std::string& t : titles) {
    EXPECT_NE(t, "Cloistra Installation");
    EXPECT_NE(t, "cloistra-testdeploy") << "the configuration dialog was shown";
    EXPECT_NE(t, "") << "a message box was shown";
  }

  // The new release is installed and recorded.
  EXPECT_EQ(manifestVersion(), kNew);
  EXPECT_EQ(ReadFile(installed->bundle + "/Browser/" + kMarker).value_or(""), "13.0.2\n");
  EXPECT_EQ(config().value("forceUpdate", true), false);
  EXPECT_FALSE(FileExists(installed->data + "/update")) << "the updater's staging is removed";

  // A new browser, which sees the updated tree in its container and opens
  // the start page of the new release's profile.
  const pid_t browser2 = waitDescendant("firefox", 10s);
  ASSERT_GT(browser2, 0);
  EXPECT_NE(browser2, browser1);
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", browser1))) << "the old browser is gone";
  EXPECT_EQ(ReadFile(fmt::format("/proc/{}/root{}{}", browser2, kContainerBrowser, kMarker)).value_or("unreadable"),
            "13.0.2\n");
  window = browserWindow(90s);
  ASSERT_TRUE(window) << log();
  EXPECT_TRUE(covered(waitColour(*window, kOtherPageColour, 60s, "update-after-browser"), *window, kOtherPageColour))
      << "the relaunched browser did not open the new release's start page";
  EXPECT_GE(web.Requests("/other.html"), 1);

  // The restart: the browser goes, the daemon that was kept fetches the
  // archive; it is stopped only for the updater and then brought back from
  // the updated tree.
  std::string restart = logFrom("update: Received notification action: restart");
  std::vector<std::string> steps;
  std::istringstream lines(restart);
  for (std::string l; std::getline(lines, l);) {
    for (const char* want : {"launch: Reusing old vesk.", "update: Downloading ", "update: Shutting down old vesk.",
                             "update: Updating Vesk Browser.", "launch: Reconnecting to the Vesk network.",
                             "launch: Starting Vesk Browser.", "launch: Complete.", "launch: Shutting down old vesk.",
                             "update: Checking for updates."}) {
      if (l.find(want) != std::string::npos) steps.push_back(want);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"launch: Reusing old vesk.", "update: Downloading ",
                                             "update: Shutting down old vesk.", "update: Updating Vesk Browser.",
                                             "launch: Reconnecting to the Vesk network.",
                                             "launch: Starting Vesk Browser.", "launch: Complete."}))
      << restart;
  // The archive came through the kept daemon: its stream to the mirror is
  // logged before that daemon was stopped.
  std::string fetch = restart.substr(0, restart.find("update: Shutting down old vesk."));
  EXPECT_THAT(fetch, HasSubstr(fmt::format("to localhost:{}", CLOISTRA_TEST_MIRROR_HTTPS_PORT)));
  const pid_t daemon2 = descendant("vesk");
  EXPECT_GT(daemon2, 0);
  EXPECT_NE(daemon2, daemon1) << "the daemon runs from the updated tree";
  EXPECT_EQ(ReadFile(fmt::format("/proc/{}/root{}release-13.0.2.txt", daemon2, kContainerDaemon)).value_or("unreadable"),
            "13.0.2\n");

  // Closing the browser ends the run. The relaunched browser is asked while
  // it may still be busy with its start.
  std::string why;
  int status = closeBrowser(*window, browser2, why);
  if (status < 0) {
    if (auto cap = screen->Grab(*window)) (void)cap->Save("update-close-ignored");
  }
  EXPECT_EQ(status, 0) << why << "\n" << log() << stderrText() << "windows:\n" << windows();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// libnotify made unloadable for the launcher alone: an empty file bound
// over it in a mount namespace of its own. The notification server is on
// the bus all the same, so the absence is the library's.
TEST_F(UpdateWhileRunning, WithoutLibnotifyTheUpdateIsOnlyLogged) {
  startServer("actions body");
  const std::string lib = "/usr/lib/x86_64-linux-gnu/libnotify.so.4";
  if (FileExists(lib))
    wrapper = {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", lib, "--die-with-parent", "--"};
  start();
  ASSERT_TRUE(logHas("launch: Complete.", 120s)) << log() << stderrText();
  EXPECT_EQ(count(stderrText(), "ui: Failed to dlopen() 'libnotify.so.4': "), 1u) << stderrText();
  EXPECT_THAT(log(), HasSubstr("ui: libnotify wasn't found, no desktop notifications possible"));
  const pid_t browser = waitDescendant("firefox", 10s);
  ASSERT_GT(browser, 0) << processes();
  publish();
  auto window = browserWindow(90s);
  ASSERT_TRUE(window) << log();

  // The check finds the update; there is nothing to show it with.
  ASSERT_TRUE(logHas("update: Displaying notification.", 120s)) << log() << stderrText();
  EXPECT_THAT(log(), HasSubstr("update: An update is available: 13.0.2"));
  std::this_thread::sleep_for(2s);
  EXPECT_THAT(server->Calls(), Not(HasSubstr("Notify"))) << "nothing reached the notification server";
  // Saved for the next start, which applies it.
  EXPECT_EQ(config().value("forceUpdate", false), true);
  EXPECT_EQ(manifestVersion(), kInstalled);
  // The run goes on: the same browser, the page still drawn.
  EXPECT_EQ(descendant("firefox"), browser);
  EXPECT_TRUE(covered(waitColour(*window, kPageColour, 30s, "no-libnotify-browser"), *window, kPageColour));

  std::string why;
  EXPECT_EQ(closeBrowser(*window, browser, why), 0) << why << "\n" << log() << stderrText();
  EXPECT_EQ(count(stderrText(), "ui: Failed to dlopen() 'libnotify.so.4': "), 1u) << stderrText();
}

}  // namespace
}  // namespace cloistra::e2e
