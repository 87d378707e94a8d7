/*
 * Drives configuration and manifest loading through real files and environment variables under a
 * temporary home, and checks the control-address and bundle-version parsers as plain functions.
 * The file-based tests place bytes on disk or start from nothing, load through New or
 * LoadManifest, then compare fields, error text and the bytes left behind. Several of them load
 * the same home more than once, so their steps depend on order: a later load sees what the
 * previous Sync, Purge or move left there. Much of the expected text is compared in full, which
 * makes key order and message wording part of the tested behaviour.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "config/temphome_testing.h"
#include "core/fsutil.h"

namespace cloistra::config {
namespace {

// The framework builds a new fixture object for every test, so each test gets its own home_. Tests
// share no configuration object, and a test that needs an earlier state has to create it itself.
class ConfigEnv : public ::testing::Test {
 protected:
  // The default version equals the "lastVersion" that the tests write into hand-made files, so a
  // plain load() of such a file reports no version change and stays clean.
  std::unique_ptr<Config> load(const std::string& version = "0.0.16-abc") { return home_.Load(version); }

  // Must stay the first data member: members are initialised in declaration order, and both root
  // and cfgFile below read from it.
  TempHome home_;
  const std::string& root = home_.root;
  const std::string cfgFile = root + "/.config/cloistra/cloistra.json";
};

// The exact bytes of a first save, without whitespace. "lastVersion" is empty because the first
// load does not record the running version. Architecture and the computed paths are absent, as
// they are not saved. Adding, renaming or reordering a saved field means changing this string too.
constexpr const char* kDefaultFile =
    R"({"channel":"release","locale":"en-US","lastUpdateCheck":0,"forceUpdate":false,"skipPartialUpdate":false,)"
    R"("vesk":{"useProxy":false,"proxyType":"","proxyAddress":"","proxyPort":"","proxyUsername":"","proxyPassword":"",)"
    R"("useBridges":false,"internalBridgeType":"","internalBridgeSeed":0,"useCustomBridges":false,"customBridges":""},)"
    R"("sandbox":{"display":"","enablePulseAudio":false,"enableAVCodec":false,"enableCircuitDisplay":false,)"
    R"("enableAmnesiacProfileDirectory":false,"desktopDir":"","downloadsDir":""},"firstLaunch":false,"lastVersion":""})";

// Three loads of one home. With no file, the defaults are pending and get written with an empty
// version. The second load finds "" where "0.0.16-abc" runs, so it flags a change and records the
// version. The third finds both equal and has nothing to write.
TEST_F(ConfigEnv, FirstStartWritesTheDefaultsThenRecordsTheVersionThenStaysClean) {
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Channel, "release");
  EXPECT_EQ(c->Locale, "en-US");
  EXPECT_EQ(c->Architecture, "linux64");
  EXPECT_EQ(c->RuntimeDir, root + "/run/cloistra");
  EXPECT_EQ(c->UserDataDir, root + "/.local/share/cloistra");
  EXPECT_EQ(c->BundleInstallDir, root + "/.local/share/cloistra/vesk-browser");
  EXPECT_EQ(c->VeskDataDir, root + "/.local/share/cloistra/vesk");
  EXPECT_EQ(c->ManifestPath(), root + "/.local/share/cloistra/manifest.json");
  // The directory exists as soon as load() returns, before any Sync. Masking with 0777 drops the
  // file type bits from st_mode. The modes keep other users out, which matters because the file
  // holds the proxy password in plain text.
  struct stat st;
  ASSERT_EQ(stat((root + "/.config/cloistra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(c->ConfigVersionChanged);
  ASSERT_TRUE(c->Sync());
  EXPECT_EQ(ReadFile(cfgFile).value(), kDefaultFile);
  ASSERT_EQ(stat(cfgFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  c = load();
  EXPECT_TRUE(c->ConfigVersionChanged);
  EXPECT_TRUE(c->IsDirty());
  ASSERT_TRUE(c->Sync());
  EXPECT_NE(ReadFile(cfgFile).value().find(R"("lastVersion":"0.0.16-abc"})"), std::string::npos);

  // Saving by replacing the file would give it a new inode, so an unchanged st_ino shows that Sync
  // on a clean record did not write, which comparing equal contents could not show.
  struct stat before;
  ASSERT_EQ(stat(cfgFile.c_str(), &before), 0);
  c = load();
  EXPECT_FALSE(c->ConfigVersionChanged);
  EXPECT_FALSE(c->IsDirty()) << "an identical file from the same version must not be rewritten";
  ASSERT_TRUE(c->Sync());
  struct stat after;
  ASSERT_EQ(stat(cfgFile.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ConfigEnv, SettersMarkDirtyOnlyOnChange) {
  auto c = load();
  ASSERT_TRUE(c->Sync());
  // These three calls pass the values already held, one at the top level and one in each
  // sub-record, so none may mark the record dirty.
  c->SetChannel("release");
  c->Vesk.SetUseBridges(false);
  c->Sandbox.SetDisplay("");
  EXPECT_FALSE(c->IsDirty());
  c->Vesk.SetInternalBridgeSeed(42);
  EXPECT_TRUE(c->IsDirty()) << "a sub-record setter marks the whole configuration";
  ASSERT_TRUE(c->Sync());
  c->Sandbox.SetEnableCircuitDisplay(true);
  EXPECT_TRUE(c->IsDirty());
  // ResetDirty clears the flag but does not restore the field: EnableCircuitDisplay remains true
  // in memory. The following Sync succeeds without writing, so the file keeps false there and
  // still has the seed 42 from the earlier save.
  c->ResetDirty();
  EXPECT_FALSE(c->IsDirty());
  EXPECT_TRUE(c->Sync());
  EXPECT_NE(ReadFile(cfgFile).value().find(R"("enableCircuitDisplay":false)"), std::string::npos);
  EXPECT_NE(ReadFile(cfgFile).value().find(R"("internalBridgeSeed":42)"), std::string::npos);
}

TEST_F(ConfigEnv, ReadsKeysIgnoringCaseAndLeavesOutEmptyChannel) {
  ASSERT_TRUE(MkdirAll(root + "/.config/cloistra", 0700));
  // Mixes key spellings, an unknown key and a null sub-record, and all of them are accepted. The
  // matching "lastVersion" is needed for the clean check below, and that check also shows that odd
  // key spelling alone does not cause a rewrite.
  ASSERT_TRUE(WriteFileAtomic(cfgFile,
                              R"({"Channel":"alpha","LOCALE":"de","unknown":[1,2],"vesk":{"UseBridges":true,)"
                              R"("internalbridgetype":"quenn","internalBridgeSeed":-7},"sandbox":null,)"
                              R"("lastVersion":"0.0.16-abc"})",
                              0600));
  auto c = load();
  EXPECT_EQ(c->Channel, "alpha");
  EXPECT_EQ(c->Locale, "de");
  EXPECT_TRUE(c->Vesk.UseBridges);
  EXPECT_EQ(c->Vesk.InternalBridgeType, "quenn");
  EXPECT_EQ(c->Vesk.InternalBridgeSeed, -7);
  EXPECT_FALSE(c->IsDirty());

  // An empty channel or locale is dropped from the output altogether, so the object starts at
  // "lastUpdateCheck". Other empty strings, such as "proxyType", are written as "".
  Config blank;
  blank.Channel = "";
  blank.Locale = "";
  std::string enc = blank.Encode();
  EXPECT_EQ(enc.find("channel"), std::string::npos);
  EXPECT_EQ(enc.find("\"locale\""), std::string::npos);
  EXPECT_TRUE(enc.starts_with(R"({"lastUpdateCheck":0,)"));
}

// A file that cannot be decoded must make New fail rather than fall back to defaults, since a
// later save would then replace the user's settings. Errors in a sub-record name the dotted path,
// such as vesk.useProxy. The large seed is 2^64 - 1, above the int64 maximum of 2^63 - 1. 1e999
// exceeds what a double can hold and fails in the JSON parser itself, even under the unknown key
// "a".
TEST_F(ConfigEnv, BadFilesStopLoadingAndStayUntouched) {
  struct Case {
    const char* name;
    const char* content;
    const char* error;  // substring
  } cases[] = {
      {"not JSON", "{channel: release", "invalid JSON"},
      {"trailing garbage", R"({"channel":"alpha"} x)", "invalid JSON"},
      {"string for a number", R"({"lastUpdateCheck":"yesterday"})", "cannot unmarshal string into field lastUpdateCheck of type int64"},
      {"fraction for a number", R"({"lastUpdateCheck":1.5})", "cannot unmarshal number 1.5 into field lastUpdateCheck"},
      {"number for a bool", R"({"forceUpdate":1})", "cannot unmarshal number into field forceUpdate of type bool"},
      {"nested wrong type", R"({"vesk":{"useProxy":"yes"}})", "into field vesk.useProxy of type bool"},
      {"sub-record not an object", R"({"sandbox":[]})", "cannot unmarshal array into field sandbox"},
      {"top level not an object", R"(["release"])", "cannot unmarshal array"},
      {"seed too large", R"({"vesk":{"internalBridgeSeed":18446744073709551615}})", "of type int64"},
      {"number out of range", R"({"a":1e999})", "invalid JSON: number overflow parsing '1e999'"},
      {"nested number out of range", R"({"vesk":{"internalBridgeSeed":-1e400}})", "invalid JSON: number overflow"},
  };
  ASSERT_TRUE(MkdirAll(root + "/.config/cloistra", 0700));
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(cfgFile, c.content, 0600));
    auto r = New("v");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << c.name << ": " << r.error().What();
    // Compares the whole content, so neither a rewrite nor a reformatting of the rejected file
    // goes unnoticed.
    EXPECT_EQ(ReadFile(cfgFile).value(), c.content) << c.name;
  }
}

// Runs `load` in a child so that a read that blocks or never ends shows as
// "timed out" instead of holding the test; gives what the child reported.
std::string inChild(const std::function<std::string()>& load) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child reports through the pipe and leaves with _exit, which skips destructors and exit
  // handlers. It therefore never returns into the test framework or tears down the fixture it
  // shares with the parent.
  if (pid == 0) {
    ::close(p[0]);
    std::string r = load();
    (void)!::write(p[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  pollfd pfd{p[0], POLLIN, 0};
  // Reads until end of file, which arrives once every write end is closed. That is why the parent
  // closes its own copy first: holding it open would keep the loop waiting after the child had
  // gone.
  for (;;) {
    // The ten seconds apply to each wait, not to the whole run. A poll error is reported in the
    // same way as a timeout, and either one replaces any partial output.
    if (::poll(&pfd, 1, 10000) <= 0) {
      out = "timed out";
      break;
    }
    char buf[512];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(ConfigEnv, OnlyBoundedRegularFilesAreRead) {
  ASSERT_TRUE(MkdirAll(root + "/.config/cloistra", 0700));
  ASSERT_TRUE(MkdirAll(root + "/.local/share/cloistra", 0700));
  const std::string manifest = root + "/.local/share/cloistra/manifest.json";
  // Well-formed JSON with 2 << 20 = 2097152 filler characters, twice the limit of 1048576 bytes,
  // so size is the one reason to refuse it.
  const std::string big = "{\"channel\":\"" + std::string(2 << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    // Takes the path as an argument so that the same obstacle can be put in place of the
    // configuration and then of the manifest. Opening a FIFO without a writer can block, and
    // /dev/zero never reaches an end, hence the loads in a child.
    std::function<void(const std::string&)> make;
    std::string error;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       ": not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, ": not a regular file"},
      {"over a mebibyte", [&](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, big, 0600)); },
       ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(cfgFile);
    EXPECT_EQ(inChild([] {
                auto r = New("v");
                return r ? std::string("loaded") : r.error().What();
              }),
              cfgFile + c.error);
    // Clears the path for the next case and lets New succeed in the manifest half below.
    // remove_all deletes a symbolic link itself and not its target, and it also handles the
    // directory case.
    std::filesystem::remove_all(cfgFile);

    c.make(manifest);
    // New has to succeed first, because LoadManifest takes its path from the configuration. The
    // expected text starts with the manifest's path, which shows which of the two loads failed.
    EXPECT_EQ(inChild([] {
                auto cfg = New("v");
                if (!cfg) return cfg.error().What();
                auto m = LoadManifest(**cfg);
                return m ? std::string("loaded") : m.error().What();
              }),
              manifest + c.error);
    std::filesystem::remove_all(manifest);
  }
  // A link to a regular file is still followed.
  ASSERT_TRUE(WriteFileAtomic(root + "/elsewhere.json", R"({"channel":"alpha"})", 0600));
  // Relies on the loop having removed cfgFile after its last case, as symlink fails when the name
  // already exists.
  ASSERT_EQ(::symlink((root + "/elsewhere.json").c_str(), cfgFile.c_str()), 0);
  EXPECT_EQ(load()->Channel, "alpha");
}

TEST_F(ConfigEnv, EnvironmentChecks) {
  struct Case {
    const char* controlPort;
    const char* error;  // nullptr: accepted
    const char* net;
    const char* addr;
  } cases[] = {
      {"9151", nullptr, "tcp", "127.0.0.1:9151"},
      {"tcp://127.0.0.1:9051", nullptr, "tcp", "127.0.0.1:9051"},
      {"tcp://127.3.4.5:9051", nullptr, "tcp", "127.3.4.5:9051"},
      {"tcp://[::1]:9051", nullptr, "tcp", "[::1]:9051"},
      {"unix:///run/vesk/control", nullptr, "unix", "/run/vesk/control"},
      {"tcp://10.0.0.1:9051", "non-loopback control port: 10.0.0.1", nullptr, nullptr},
      {"tcp://localhost:9051", "non-loopback control port: localhost", nullptr, nullptr},
      {"tcp://no-such-host.invalid:9051", "non-loopback control port: no-such-host.invalid", nullptr, nullptr},
      {"65536", "invalid control port: unknown scheme: ", nullptr, nullptr},
      {"unix://h/x", "invalid control port: unix uri has a host", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    setenv("VESK_CONTROL_PORT", c.controlPort, 1);
    auto r = New("v");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.controlPort << ": " << r.error().What();
      EXPECT_TRUE((*r)->UseSystemVesk);
      EXPECT_EQ((*r)->SystemVeskControlNet, c.net);
      EXPECT_EQ((*r)->SystemVeskControlAddr, c.addr);
    } else {
      ASSERT_FALSE(r.has_value()) << c.controlPort;
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
  // An empty value counts as not set. This also clears the bad address left by the last case,
  // which would otherwise make the New calls below fail.
  setenv("VESK_CONTROL_PORT", "", 1);
  EXPECT_FALSE(New("v").value()->UseSystemVesk);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(New("v").error().What(), "no `XDG_RUNTIME_DIR` set in the enviornment");
  // Unlike the control port, the runtime directory is required, and an empty value fails just as a
  // missing one does.
  setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_FALSE(New("v").has_value());
  setenv("XDG_RUNTIME_DIR", "/run/x", 1);
  // These two variables replace the .local/share and .config locations under the home, and
  // "cloistra" is still appended to both.
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/conf").c_str(), 1);
  auto c = New("v").value();
  EXPECT_EQ(c->UserDataDir, root + "/data/cloistra");
  EXPECT_EQ(c->ConfigDir, root + "/conf/cloistra");
}

TEST(ParseControlPortString, Forms) {
  // A row has three forms. With net and result set, parsing must succeed; with net null, it must
  // fail with exactly the text in result; with only result null, it must fail with any text. Port
  // "0" is the last form.
  struct Case {
    const char* text;
    const char* net;  // nullptr: error
    const char* result;
  } cases[] = {
      {"9051", "tcp", "127.0.0.1:9051"},
      {"0", "tcp", nullptr},
      {"65536", nullptr, "unknown scheme: "},
      {"unix:///run/x/control", "unix", "/run/x/control"},
      {"unix://h/x", nullptr, "unix uri has a host"},
      {"tcp://127.0.0.1", nullptr, "tcp uri is missing a port"},
      {"tcp://127.0.0.1:9051/", nullptr, "tcp uri has a path"},
      {"tcp://127.0.0.1:9051?x", nullptr, "uri has Opaque/Query/Fragment"},
      {"tcp://127.0.0.1:9051#frag", nullptr, "uri has Opaque/Query/Fragment"},
      {"unix:relative", nullptr, "uri has Opaque/Query/Fragment"},
      {"http://127.0.0.1:80", nullptr, "unknown scheme: http"},
      {"/run/control", nullptr, "unknown scheme: "},
      {":9051", nullptr, "parse \":9051\": missing protocol scheme"},
      // A name is not looked up (that would ask the resolver off this
      // machine); it parses as written and the loopback check refuses it.
      {"tcp://no-such-host.invalid:9051", "tcp", "no-such-host.invalid:9051"},
      {"tcp://localhost:9051", "tcp", "localhost:9051"},
      {"tcp://[::1]:9051", "tcp", "[::1]:9051"},
      {"tcp://127.0.0.1:70000", nullptr, "lookup tcp/70000: unknown port"},
  };
  for (const auto& c : cases) {
    auto r = ParseControlPortString(c.text);
    if (c.net != nullptr && c.result != nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().What();
      EXPECT_EQ(r->first, c.net) << c.text;
      EXPECT_EQ(r->second, c.result) << c.text;
    } else if (c.net == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().What(), c.result) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text << " (port 0)";
    }
  }
}

TEST_F(ConfigEnv, SanitizeClearsVanishedDirectoriesOnly) {
  auto c = load();
  ASSERT_TRUE(MkdirAll(root + "/Desktop", 0700));
  c->Sandbox.SetDesktopDir(root + "/Desktop");
  c->Sandbox.SetDownloadsDir(root + "/Gone");
  // Saving first leaves the record clean, so the dirty flag checked below can come only from
  // Sanitize. Neither setter looked at the disk: the missing Gone directory was stored as given.
  ASSERT_TRUE(c->Sync());
  c->Sanitize();
  EXPECT_EQ(c->Sandbox.DesktopDir, root + "/Desktop");
  EXPECT_EQ(c->Sandbox.DownloadsDir, "");
  EXPECT_TRUE(c->IsDirty());
  ASSERT_TRUE(c->Sync());
  c->Sanitize();
  EXPECT_FALSE(c->IsDirty()) << "an empty value is not cleared again";
}

// Times are in seconds. Exactly 7200 after the last check is still too early and 7201 is due. A
// clock one second behind the stored time also counts as due; otherwise a large step back could
// put off checks for a long time.
TEST(NeedsUpdateCheck, TwoHoursOrTheClockWentBack) {
  Config c;
  c.LastUpdateCheck = 1000000;
  EXPECT_FALSE(c.NeedsUpdateCheckAt(1000000 + 7200));
  EXPECT_TRUE(c.NeedsUpdateCheckAt(1000000 + 7201));
  EXPECT_TRUE(c.NeedsUpdateCheckAt(1000000 - 1));
  EXPECT_FALSE(c.NeedsUpdateCheckAt(1000000));
}

TEST_F(ConfigEnv, ManifestLoadSaveAndLegacyMove) {
  auto c = load();
  auto none = LoadManifest(*c);
  // Nothing installed is a success holding a null pointer, not an error, so callers have to test
  // both the result and the pointer.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  // A legacy manifest beside the configuration moves into the data directory.
  ASSERT_TRUE(MkdirAll(c->UserDataDir, 0700));
  std::string legacy = c->ConfigDir + "/manifest.json";
  ASSERT_TRUE(WriteFileAtomic(legacy, R"({"Version":"7.0.1","architecture":"linux64","channel":"release","locale":"en-US"})", 0600));
  auto m = LoadManifest(*c).value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "7.0.1");
  EXPECT_FALSE(FileExists(legacy));
  EXPECT_TRUE(FileExists(c->ManifestPath()));
  // Moving the file does not make the record dirty, and setting the version it already has does
  // not either. The legacy key "Version" was matched ignoring case, and it is saved as "version"
  // once a real change is synced.
  EXPECT_FALSE(m->IsDirty());
  m->SetVersion("7.0.1");
  EXPECT_FALSE(m->IsDirty());
  m->SetVersion("7.0.2");
  ASSERT_TRUE(m->Sync());
  EXPECT_EQ(ReadFile(c->ManifestPath()).value(),
            R"({"version":"7.0.2","architecture":"linux64","channel":"release","locale":"en-US"})");
  m->Purge();
  EXPECT_FALSE(FileExists(c->ManifestPath()));
  // A second Purge finds no file and must pass quietly.
  m->Purge();

  // Once a manifest file exists, bad content is an error and is not treated as nothing installed.
  ASSERT_TRUE(WriteFileAtomic(c->ManifestPath(), R"({"version":7})", 0600));
  EXPECT_FALSE(LoadManifest(*c).has_value());
  ASSERT_TRUE(WriteFileAtomic(c->ManifestPath(), R"({"version":1e999})", 0600));
  auto overflow = LoadManifest(*c);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().What(), "invalid JSON: number overflow parsing '1e999'");

  // Without a data directory the old manifest describes nothing installed.
  ASSERT_EQ(std::system(("rm -rf " + c->UserDataDir).c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(legacy, R"({"version":"7.0"})", 0600));
  auto gone = LoadManifest(*c);
  ASSERT_TRUE(gone.has_value()) << gone.error().What();
  EXPECT_EQ(*gone, nullptr);
  EXPECT_FALSE(FileExists(legacy));
}

TEST(BundleVersion, CompareAndPredicates) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // 2: error
  } cases[] = {
      {"7.0a1", "7.0a2", -1}, {"7.0a4", "7.0", -1},  {"6.5.2", "7.0a1", -1},   {"7.0", "7.0.1", -1},
      {"7.0", "7.0.0", 0},    {" 7.0 ", "7.0", 0},   {"7.0-hardened", "7.0", 0}, {"8.0a10", "8.0a9", 1},
      {"7.0", "7.0a4", 1},    {"7.x", "7.0", 2},     {"7.0", "7.x", 2},        {"1.2.3.4.5", "1.2", 2},
      {"1.2.3.4", "1.2.3", -1}, {"7.5A4", "7.5a4", 0}, {"+7.0", "7.0", 1 - 1}, {"7..0", "7.0", 2},
      {"", "7.0", 2},
      // A fourth part whose negation does not fit an int.
      {"13.0.1", "13.0.1.-2147483648", 2}, {"13.0.1.-2147483647", "13.0.1", -1},
  };
  for (const auto& c : cases) {
    auto r = bundleVersionCompare(c.a, c.b);
    if (c.want == 2) {
      EXPECT_FALSE(r.has_value()) << c.a << " vs " << c.b;
    } else {
      ASSERT_TRUE(r.has_value()) << c.a << " vs " << c.b << ": " << r.error().What();
      EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
    }
  }
  // "7.5a4" has no third part, so that becomes 0, and the alpha number 4 is stored as -4 in the
  // fourth place.
  auto p = bundleVersionParse("7.5a4").value();
  EXPECT_EQ(p.parts, (std::array<int, 4>{7, 5, 0, -4}));
  EXPECT_TRUE(p.alpha);

  // The two predicates differ at equality: with 7.0 installed, 7.0 satisfies "at least" but is not
  // a valid update. A version that does not parse gives false from both, so a caller cannot take
  // one predicate as the negation of the other.
  Manifest m;
  m.Version = "7.0";
  EXPECT_TRUE(m.BundleVersionAtLeast("7.0"));
  EXPECT_TRUE(m.BundleVersionAtLeast("6.5"));
  EXPECT_FALSE(m.BundleVersionAtLeast("7.0.1"));
  EXPECT_TRUE(m.BundleUpdateVersionValid("7.0.1"));
  EXPECT_FALSE(m.BundleUpdateVersionValid("7.0"));
  EXPECT_FALSE(m.BundleUpdateVersionValid("7.x"));
  EXPECT_FALSE(m.BundleVersionAtLeast("7.x"));
}

}  // namespace
}  // namespace cloistra::config
