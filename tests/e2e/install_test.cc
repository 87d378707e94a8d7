// The install workflow as a new user meets it: cloistra-diag-test against
// the local mirror, with a fresh home each time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "controlport/conn.h"
#include "core/fsutil.h"
#include "data/asset.h"
#include "mirror.h"
#include "run.h"
#include "system_daemon.h"

namespace cloistra::e2e {
namespace {

using ::testing::HasSubstr;
using fixtures::Mirror;
using fixtures::MirrorOptions;
namespace fs = std::filesystem;

const std::string kDiag = CLOISTRA_DIAG_TEST;
const std::string kRelease = CLOISTRA_TEST_RELEASE_DOCROOT;
// Compared with the file as text, so the order of the keys and the lack of spaces are part of what
// is checked.
const std::string kManifest = R"({"version":"7.0.1","architecture":"linux64","channel":"release","locale":"en-US"})";

// A failed start is recorded and gives null, so each test asserts on the pointer before going on.
// The mirror is held in a local for as long as it is needed.
std::unique_ptr<Mirror> startMirror(const std::string& docroot, bool otherCert = false) {
  auto m = Mirror::Start(MirrorOptions::Serving(docroot, otherCert));
  EXPECT_TRUE(m) << (m ? "" : m.error().What());
  return m ? std::move(*m) : nullptr;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What an installation leaves beside the bundle when it is interrupted.
void expectNoStaging(const Home& h) {
  EXPECT_FALSE(FileExists(h.Data() + "/.vesk-browser.new"));
  EXPECT_FALSE(FileExists(h.Data() + "/.vesk-browser.old"));
}

TEST(InstallE2E, InstallsOverPinnedConnectionsAndAForcedInstallReplacesIt) {
  auto mirror = startMirror(kRelease);
  ASSERT_TRUE(mirror);
  Home h;
  // Taken before the program starts; with the time read afterwards it brackets the stored
  // lastUpdateCheck, whatever the run takes.
  const std::int64_t before = unixNow();
  Outcome o = Spawn(h, {kDiag, "install"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("Checking available downloads.\nDownloading Vesk Browser.\n"));
  // The adjacent literals form one string, so these lines must follow each other directly. The
  // check above covers only the beginning, which leaves room for other output during the download.
  EXPECT_THAT(o.out, HasSubstr("Downloading Vesk Browser PGP Signature.\nValidating Vesk Browser PGP Signature.\n"
                               "Installing Vesk Browser.\ninstalled 7.0.1\n"));
  EXPECT_THAT(o.err, HasSubstr("install: Metadata URL: https://localhost:"));
  EXPECT_THAT(o.err, HasSubstr("install: Complete."));

  // The preference overrides, exactly the embedded files, private.
  for (auto [asset, path] : {std::pair{"installer/autoconfig.js", "/Browser/defaults/pref/autoconfig.js"},
                             std::pair{"installer/mozilla.cfg", "/Browser/mozilla.cfg"}}) {
    SCOPED_TRACE(path);
    // A missing file reads as empty and so fails against the embedded asset.
    EXPECT_EQ(ReadFile(h.Bundle() + path).value_or(""), data::MustAsset(asset));
    EXPECT_EQ(FileMode(h.Bundle() + path), 0600);
  }
  EXPECT_EQ(ReadFile(h.Manifest()).value_or(""), kManifest);
  EXPECT_EQ(FileMode(h.Manifest()), 0600);
  // A missing file becomes an empty object. The defaults below are the opposite of what is
  // expected (false for firstLaunch, true for forceUpdate, 0 for the time), so a missing key fails
  // the check instead of passing by chance.
  auto cfg = nlohmann::json::parse(ReadFile(h.Config()).value_or("{}"));
  EXPECT_EQ(cfg.value("firstLaunch", false), true);
  EXPECT_EQ(cfg.value("forceUpdate", true), false);
  EXPECT_GE(cfg.value("lastUpdateCheck", 0), before);
  EXPECT_LE(cfg.value("lastUpdateCheck", 0), unixNow());
  // The stand-in bundle's programs arrived with their modes.
  EXPECT_EQ(FileMode(h.Bundle() + "/Browser/updater") & 0111, 0111);
  // All three execute bits must be set; the mask leaves the read and write bits out of the
  // comparison.
  EXPECT_EQ(FileMode(h.Bundle() + "/Browser/VeskBrowser/Vesk/vesk") & 0111, 0111);
  expectNoStaging(h);

  // Installed and matching: only a forced install runs.
  Outcome again = Spawn(h, {kDiag, "install"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("vesk bootstrap would be skipped, when we could launch"));

  // Two traces of the old installation, a file in the bundle and a state directory beside it,
  // which the forced install has to remove.
  ASSERT_TRUE(WriteFileAtomic(h.Bundle() + "/Browser/left-over", "x", 0600));
  ASSERT_TRUE(MkdirAll(h.Data() + "/vesk/state", 0700));
  Outcome forced = Spawn(h, {kDiag, "install", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_FALSE(FileExists(h.Bundle() + "/Browser/left-over")) << "the whole tree is replaced";
  EXPECT_FALSE(FileExists(h.Data() + "/vesk")) << "the old daemon state goes with the old bundle";
  EXPECT_EQ(ReadFile(h.Manifest()).value_or(""), kManifest);
  EXPECT_EQ(FileMode(h.Bundle() + "/Browser/mozilla.cfg"), 0600);
  expectNoStaging(h);
}

TEST(InstallE2E, InterruptedInstallLeavesThePreviousInstallationWorking) {
  auto mirror = startMirror(kRelease);
  ASSERT_TRUE(mirror);
  Home h;
  ASSERT_EQ(Spawn(h, {kDiag, "install"}).status, 0);
  // Marks the installed tree, so that it can be told apart from a new one.
  ASSERT_TRUE(WriteFileAtomic(h.Bundle() + "/Browser/previous", "x", 0600));
  // Holds the marker file too, so a listing equal to this one can only be the old tree and not a
  // fresh copy of the same release.
  const std::vector<std::string> previous = Listing(h.Bundle());
  const std::string manifest = ReadFile(h.Manifest()).value_or("");

  int interruptedBeforeTheEnd = 0;
  for (const char* step : {"Downloading Vesk Browser.", "Validating Vesk Browser PGP Signature.",
                           "Installing Vesk Browser."}) {
    for (int sig : {SIGINT, SIGKILL}) {
      SCOPED_TRACE(fmt::format("{} at \"{}\"", sig == SIGINT ? "SIGINT" : "SIGKILL", step));
      // The callback sees the child's output line by line along with its process ID. The signal is
      // sent as soon as the step is announced, so it arrives while that step is starting or
      // running.
      Outcome o = Spawn(h, {kDiag, "install", "--force"}, "", [&](const std::string& line, pid_t pid) {
        if (line == step) ::kill(pid, sig);
      });
      if (o.status == 0) {
        // The signal came after the swap: the new tree is complete.
        ADD_FAILURE() << "the install ran to its end: " << o.err;
        ASSERT_EQ(Spawn(h, {kDiag, "install", "--force"}).status, 0);
        continue;
      }
      ++interruptedBeforeTheEnd;
      // SIGINT can be handled: the program reports the cancellation, exits with 1 and clears its
      // staging directories. SIGKILL cannot be caught, so nothing is cleaned up and leftovers are
      // allowed until the next install.
      if (sig == SIGINT) {
        EXPECT_EQ(o.status, 1);
        EXPECT_THAT(o.err, HasSubstr("async operation canceled"));
      } else {
        // Death by a signal is reported the way a shell does it, here 128 + 9 = 137.
        EXPECT_EQ(o.status, 128 + SIGKILL);
      }
      EXPECT_EQ(Listing(h.Bundle()), previous) << "the previous tree, whole";
      EXPECT_EQ(ReadFile(h.Manifest()).value_or(""), manifest);
      if (sig == SIGINT) expectNoStaging(h);
    }
  }
  // Three steps with two signals each; a run that finished in spite of its signal is not counted.
  EXPECT_EQ(interruptedBeforeTheEnd, 6);
  // Whatever a killed run left beside the bundle does not stop the next one.
  Outcome o = Spawn(h, {kDiag, "install", "--force"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The marker is gone, so the tree really was replaced after the interrupted runs.
  EXPECT_FALSE(FileExists(h.Bundle() + "/Browser/previous"));
  expectNoStaging(h);
}

// Each test gets a document root copied from the release, so changing files in it leaves the
// shared release as it was for the other tests.
class Tampered : public ::testing::Test {
 protected:
  void expectNothingInstalled(const Home& h) {
    EXPECT_FALSE(FileExists(h.Bundle()));
    EXPECT_FALSE(FileExists(h.Manifest()));
    expectNoStaging(h);
  }
  DocrootCopy copy_{kRelease};
  // Refers into copy_ and must stay declared after it, because members are initialised in the
  // order of their declaration.
  const std::string& docroot_ = copy_.root;
};

TEST_F(Tampered, ASignatureByAnotherKeyInstallsNothingAndSaysWhy) {
  const std::string dist = docroot_ + "/dist/veskbrowser/7.0.1/vesk-browser-linux64-7.0.1_en-US.tar.xz";
  const std::string dep = CLOISTRA_TEST_DEPLOYMENT_DIR;
  std::string otherID = ReadFile(dep + "/other_key_id").value_or("");
  // Signs the unchanged bundle with the other secret key and writes over its .asc file. This has
  // to happen before the install fetches the signature.
  ASSERT_EQ(std::system(fmt::format("{} sign {}/other-secret.asc {} {} {}.asc", CLOISTRA_RELEASEGEN, dep, otherID,
                                    dist, dist)
                            .c_str()),
            0);
  auto mirror = startMirror(docroot_);
  ASSERT_TRUE(mirror);
  Home h;
  Outcome o = Spawn(h, {kDiag, "install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("install: Failing with error: "));
  // The step is never announced, so the run stopped at the signature and before any unpacking.
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Installing Vesk Browser.")));
  expectNothingInstalled(h);
}

TEST_F(Tampered, AMirrorWithAnotherKeysCertificateInstallsNothing) {
  // The files are those of the release; only the server's certificate differs, so the refusal
  // comes from the pin check.
  auto mirror = startMirror(docroot_, true);
  ASSERT_TRUE(mirror);
  Home h;
  Outcome o = Spawn(h, {kDiag, "install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("pin was not valid"));
  expectNothingInstalled(h);
}

TEST(InstallE2E, WithASystemDaemonTheListingComesThroughItFromTheKerrowTable) {
  // Network on from the start, the kerrow name mapped to the mirror's plain
  // HTTP port, as the system daemon of a user's machine would reach it.
  auto daemon = StartMirrorDaemon(CLOISTRA_TEST_MIRROR_HTTP_PORT);
  ::chmod(daemon->Control().c_str(), 0666);
  auto mirror = startMirror(kRelease);
  ASSERT_TRUE(mirror);

  // Watches the daemon's streams from a control connection of the test's own.
  auto conn = controlport::Dial("unix", daemon->Control());
  ASSERT_TRUE(conn) << conn.error().What();
  ASSERT_TRUE((*conn)->Authenticate(""));
  (*conn)->StartAsyncReader();
  ASSERT_TRUE((*conn)->Request("SETEVENTS STREAM"));
  // Filled by the watcher thread alone and read only after it has been joined, which is why there
  // is no lock.
  std::vector<std::string> streams;
  std::thread watcher([&] {
    // Blocks for the next event and ends when the connection is closed below.
    while (auto ev = (*conn)->NextEvent()) {
      // A stream reports several states in its life; counting only NEW gives one entry for each
      // stream.
      if (ev->Reply.find(" NEW ") != std::string::npos) streams.push_back(ev->Reply);
    }
  });

  Home h;
  // Points the install at the running daemon's control socket.
  h.env["VESK_CONTROL_PORT"] = "unix://" + daemon->Control();
  Outcome o = Spawn(h, {kDiag, "install"});
  (void)(*conn)->Close();
  // Must come before the next ASSERT: leaving the test with a thread that has not been joined
  // would end the whole process.
  watcher.join();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr(fmt::format("install: Metadata URL: http://updatesmirror.kerrow:{}/",
                                           CLOISTRA_TEST_MIRROR_HTTP_PORT)));
  EXPECT_EQ(ReadFile(h.Manifest()).value_or(""), kManifest);
  // Listing, bundle and signature: each a HEAD and a GET, all through the daemon.
  auto count = [&](const std::string& target) {
    // The spaces around the target make it match as a whole word, so a port that merely begins
    // with the same digits is not counted.
    return std::count_if(streams.begin(), streams.end(),
                         [&](const std::string& s) { return s.find(" " + target + " ") != std::string::npos; });
  };
  EXPECT_GE(count(fmt::format("updatesmirror.kerrow:{}", CLOISTRA_TEST_MIRROR_HTTP_PORT)), 1) << o.err;
  // The listing goes to the kerrow name over plain HTTP, while the bundle and its signature come
  // from the HTTPS port. The counts are lower limits, so extra streams do no harm.
  EXPECT_GE(count(fmt::format("localhost:{}", CLOISTRA_TEST_MIRROR_HTTPS_PORT)), 2) << o.err;
  // No exit status within 100 ms means that the daemon has outlived the install that used it.
  EXPECT_FALSE(daemon->ExitStatus(std::chrono::milliseconds(100))) << "the system daemon keeps running";
}

}  // namespace
}  // namespace cloistra::e2e
