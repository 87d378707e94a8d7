// The browser's container over a small bundle tree of the test's own: its
// plan, the profile's checks, the codec and PaX decisions, and a start
// under a private Xvfb.
#include "containers/browser.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/temphome_testing.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/locale_testing.h"
#include "core/log.h"
#include "sandbox/fdio.h"
#include "x11/testutil/testutil.h"

namespace cloistra::containers {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Paths as the container sees them, where the installed bundle is mounted at
// /home/amnesia/cloistra/vesk-browser. The fixture's B and P are the same two directories on the
// host, so a bind in the plan pairs P with kProfile.
constexpr const char* kHome = "/home/amnesia/cloistra/vesk-browser/Browser";
constexpr const char* kProfile = "/home/amnesia/cloistra/vesk-browser/Browser/VeskBrowser/Data/Browser/profile.default";

// True when seq stands in v as one unbroken run. The sandbox options are a flat word list, so a
// flag counts only with its own operands right behind it; looking for each word alone would accept
// a source bound to the wrong destination.
bool hasRun(const Strings& v, const Strings& seq) {
  return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
}

// Makes the parent directories first and replaces what an existing file held, so a test can drop a
// file anywhere in the tree with one call.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}

// Binding creates the socket file at path, and the caller must keep the returned descriptor for
// the socket to go on listening. Closing it does not remove the file.
UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// The log's lines while it lives, without their time stamps.
class LogCapture {
 public:
  // The log is sent into a pipe held by this same object. The read end is non-blocking because the
  // write end stays open: without that, draining an empty pipe would wait forever instead of
  // ending the loop in Text.
  LogCapture() {
    auto p = sandbox::MakePipe();
    read_ = std::move(p->first);
    write_ = std::move(p->second);
    ::fcntl(read_.get(), F_SETFL, O_NONBLOCK);
    log::SetOutputs({write_.get()});
  }
  // Runs before the members are destroyed, so the log lets go of the pipe's descriptor while that
  // is still open.
  ~LogCapture() { log::SetOutputs({}); }
  // Drains what has arrived since the last call and appends it to text_, so a later call returns
  // the earlier lines as well.
  std::string Text() {
    char buf[65536];
    for (ssize_t n; (n = ::read(read_.get(), buf, sizeof buf)) > 0;) text_.append(buf, size_t(n));
    return text_;
  }

 private:
  UniqueFd read_, write_;
  std::string text_;
};

// A bundle tree of the test's own: the browser is /bin/false (it dies at
// once), the profile has its preferences and the four packages, and the two
// surrogate sockets listen; the display is a private Xvfb.
class BrowserContainer : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the bodies may use cfg and
  // the tree unchecked. The configuration has to be loaded before B and P, which derive from its
  // install directory.
  void SetUp() override {
    if (!FileExists(sandbox::kBwrapPath)) GTEST_SKIP() << "needs bwrap";
    auto x = x11::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb = std::move(*x);
    cfg = home.Load();
    ASSERT_TRUE(cfg);
    cfg->Sandbox.Display = xvfb->Display();
    // The surrogate's X11 socket, "xorg", appears in this directory once a launch is prepared.
    ASSERT_TRUE(MkdirAll(cfg->RuntimeDir, 0700));
    B = JoinPath(cfg->BundleInstallDir, "Browser");
    P = JoinPath(B, "VeskBrowser/Data/Browser/profile.default");
    fs::create_directories(JoinPath(B, "VeskBrowser/Vesk"));
    // A real executable, so its libraries can be resolved like a browser's, and one that ends with
    // status 1, which the test of the early exit looks for in the log.
    fs::copy_file("/bin/false", JoinPath(B, "firefox"));
    put(JoinPath(B, "VeskBrowser/Data/fontconfig/fonts.conf"), "<fontconfig/>\n");
    put(JoinPath(P, "preferences/vesk.js"), "pref(\"a\", 1);\n");
    put(JoinPath(P, "prefs.js"), "user_pref(\"b\", 2);\n");
    for (const char* pkg : kBrowserExtensions) put(JoinPath(P, std::string("extensions/") + pkg), "PK");
    sockets = {JoinPath(home.root, "control"), JoinPath(home.root, "socks")};
    ctrl = listenAt(sockets.control);
    socks = listenAt(sockets.socks);
  }

  // The launch ends with this function and only the option strings outlive it. A test that needs
  // the surrogate alive must hold the launch itself, as the command test does.
  Result<Strings> planOptions() {
    auto launch = TRY(prepareVeskBrowser(*cfg, nullptr, sockets));
    return TRY(launch.r.plan()).options;
  }

  // Declared first and so destroyed last, after the configuration, the display and the listening
  // sockets that were set up inside it.
  config::TempHome home;
  std::unique_ptr<x11::testing::Xvfb> xvfb;
  std::unique_ptr<config::Config> cfg;
  std::string B, P;
  surrogateSockets sockets;
  // Held for the whole test so that both surrogate sockets keep listening while launches are
  // prepared.
  UniqueFd ctrl, socks;
};

TEST_F(BrowserContainer, PlanHoldsTheBrowsersLayout) {
  auto o = planOptions();
  ASSERT_TRUE(o) << o.error().What();
  const std::string xorg = JoinPath(cfg->RuntimeDir, "xorg");
  // Each entry must appear unbroken in the options, but the order of the entries among themselves
  // is not checked. Where order matters within a group, as with the environment settings, the
  // group is written as one run.
  const std::vector<Strings> runs = {
      {"--proc", "/proc"},
      {"--ro-bind", cfg->BundleInstallDir, "/home/amnesia/cloistra/vesk-browser"},
      {"--bind", P, kProfile},
      {"--ro-bind", JoinPath(P, "preferences"), std::string(kProfile) + "/preferences"},
      {"--bind", JoinPath(B, "Desktop"), std::string(kHome) + "/Desktop"},
      {"--bind", JoinPath(B, "Downloads"), std::string(kHome) + "/Downloads"},
      {"--tmpfs", std::string(kHome) + "/VeskBrowser/Data/Browser/Caches"},
      {"--tmpfs", std::string(kProfile) + "/extensions"},
      {"--ro-bind", JoinPath(P, "extensions/{73a6fe31-595d-460b-a920-fcc0f8843232}.xpi"),
       std::string(kProfile) + "/extensions/{73a6fe31-595d-460b-a920-fcc0f8843232}.xpi"},
      {"--ro-bind", JoinPath(P, "extensions/vesk-launcher@vesk.invalid.xpi"),
       std::string(kProfile) + "/extensions/vesk-launcher@vesk.invalid.xpi"},
      {"--setenv", "FONTCONFIG_PATH", std::string(kHome) + "/VeskBrowser/Data/fontconfig"},
      {"--symlink", std::string(kHome) + "/Desktop", "/home/amnesia/Desktop"},
      {"--symlink", std::string(kHome) + "/Downloads", "/home/amnesia/Downloads"},
      {"--setenv", "VESK_SOCKS_PORT", "9150", "--setenv", "VESK_CONTROL_PORT", "9151", "--setenv", "VESK_SKIP_LAUNCH",
       "1", "--setenv", "VESK_NO_DISPLAY_NETWORK_SETTINGS", "1", "--setenv", "VESK_HIDE_UPDATE_CHECK_UI", "1",
       "--setenv", "VESK_STUB_CONTROL_SOCKET", "/run/user/1000/control", "--setenv", "VESK_STUB_SOCKS_SOCKET",
       "/run/user/1000/socks"},
      {"--bind", sockets.control, "/run/user/1000/control", "--bind", sockets.socks, "/run/user/1000/socks"},
      {"--setenv", "LD_PRELOAD", "/home/amnesia/.vbb_stub.so", "--setenv", "LIBGL_ALWAYS_SOFTWARE", "1", "--setenv",
       "MOZ_CRASHREPORTER_DISABLE", "1"},
      {"--setenv", "GTK2_RC_FILES", "/home/amnesia/.gtkrc-2.0"},
      {"--setenv", "NO_AT_BRIDGE", "yes"},
      {"--setenv", "LD_LIBRARY_PATH", std::string(kHome) + "/VeskBrowser/Vesk:/usr/lib"},
      {"--setenv", "DISPLAY", ":0", "--dir", "/tmp/.X11-unix"},
      {"--bind", xorg, "/tmp/.X11-unix/X0"},
      {"--symlink", "/lib", "/lib64", "--symlink", "/usr/lib", "/usr/lib64"},
  };
  // The failure message prints the first two words, so a run added to the table needs at least
  // two.
  for (const Strings& run : runs) EXPECT_TRUE(hasRun(*o, run)) << run[0] << " " << run[1];
  // A proc file system, not the fake directory chain; no network of its own.
  EXPECT_THAT(*o, Not(Contains("/proc/self/task/fakeProc")));
  EXPECT_THAT(*o, Contains("--unshare-net"));
  // The expected value follows the host: the schemas are bound exactly when the directory exists
  // there.
  EXPECT_EQ(hasRun(*o, {"--ro-bind", "/usr/share/glib-2.0/schemas", "/usr/share/glib-2.0/schemas"}),
            DirExists("/usr/share/glib-2.0/schemas"));
  // The setup made none of these three, so finding them shows that preparing the launch created
  // them in the bundle.
  for (const char* d : {"Desktop", "Downloads", "VeskBrowser/Data/Browser/Caches"}) {
    EXPECT_TRUE(DirExists(JoinPath(B, d))) << d;
  }
}

TEST_F(BrowserContainer, CommandAndSwitchesOfTheLaunch) {
  auto launch = prepareVeskBrowser(*cfg, nullptr, sockets);
  ASSERT_TRUE(launch) << launch.error().What();
  auto p = launch->r.plan();
  ASSERT_TRUE(p);
  // The options are not on the command line: bwrap reads them from descriptor 3, and what follows
  // that number is the command run inside.
  EXPECT_EQ(p->argv, (Strings{sandbox::kBwrapPath, "--args", "3", std::string(kHome) + "/firefox", "--class",
                              "Vesk Browser", "-profile", kProfile}));
  EXPECT_TRUE(launch->r.fakeDbus);
  EXPECT_TRUE(launch->r.landlockScope);
  EXPECT_EQ(launch->r.chdir, kHome);
  // The plan's X11 socket is the surrogate's, listening until the launch goes.
  EXPECT_TRUE(FileExists(JoinPath(cfg->RuntimeDir, "xorg")));
}

TEST_F(BrowserContainer, AmnesiacProfileIsAnInMemoryCopy) {
  // Read when the launch is prepared, so it must be set before that call.
  cfg->Sandbox.EnableAmnesiacProfileDirectory = true;
  // The browser's lock, left behind by an earlier run, is no part of it.
  ASSERT_EQ(::symlink("127.0.0.1:+4242", JoinPath(P, "lock").c_str()), 0);
  auto launch = prepareVeskBrowser(*cfg, nullptr, sockets);
  ASSERT_TRUE(launch) << launch.error().What();
  auto p = launch->r.plan();
  ASSERT_TRUE(p);
  const Strings& o = p->options;
  EXPECT_TRUE(hasRun(o, {"--tmpfs", kProfile}));
  // The contents travel in fileData, apart from the options, which carry only a descriptor number
  // and a destination for each file.
  EXPECT_THAT(p->fileData, Contains("user_pref(\"b\", 2);\n"));
  EXPECT_FALSE(hasRun(o, {"--bind", P, kProfile}));
  Strings copied;  // destinations of the files passed as contents
  // A file option is three words: flag, descriptor, destination. The destination is therefore at i
  // + 2, and the loop's bound keeps that index inside the list.
  for (size_t i = 0; i + 2 < o.size(); ++i) {
    if (o[i] == "--file") copied.push_back(o[i + 2]);
  }
  EXPECT_THAT(copied, Contains(std::string(kProfile) + "/prefs.js"));
  // The preferences stay out of the copy because they are still bound read-only from the host, as
  // checked below. The lock is a link that leads nowhere, and it must neither be copied nor make
  // the launch fail.
  for (const char* gone : {"/preferences/vesk.js", "/lock", "/extensions/veskbutton@vesk.invalid.xpi"}) {
    EXPECT_THAT(copied, Not(Contains(std::string(kProfile) + gone))) << gone;
  }
  EXPECT_TRUE(hasRun(o, {"--ro-bind", JoinPath(P, "preferences"), std::string(kProfile) + "/preferences"}));
}

// The error counts 101 files: the 100 cache entries made here plus prefs.js. The file under
// preferences and the four extension packages are not in that number.
TEST_F(BrowserContainer, AmnesiacProfileBeyondTheDescriptorLimitIsRefused) {
  cfg->Sandbox.EnableAmnesiacProfileDirectory = true;
  for (int i = 0; i < 100; ++i) put(JoinPath(P, fmt::format("cache/{}", i)), "x");
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto launch = prepareVeskBrowser(*cfg, nullptr, sockets);
  // Put back before the result is looked at, because a failed ASSERT returns at once and would
  // leave the low limit to the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(launch);
  EXPECT_THAT(launch.error().What(), HasSubstr("sandbox: the amnesiac profile's 101 files need"));
  EXPECT_THAT(launch.error().What(), HasSubstr("more than the limit of 200"));
}

// Each case replaces one entry of the profile by something of the wrong kind and expects
// preparation to fail, naming what was found.
TEST_F(BrowserContainer, PlantedProfileEntriesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& P)> plant;
    const char* error;
  };
  const std::string secret = JoinPath(home.root, "secret");
  fs::create_directories(secret);
  const Case cases[] = {
      {"ExtensionsLink",
       [&](const std::string& p) {
         // The real directory has to go first, since a link cannot be created over an existing
         // name.
         fs::remove_all(JoinPath(p, "extensions"));
         fs::create_directory_symlink(secret, JoinPath(p, "extensions"));
       },
       "sandbox: profile entry is a symbolic link: "},
      {"PreferencesFile",
       [&](const std::string& p) {
         fs::remove_all(JoinPath(p, "preferences"));
         put(JoinPath(p, "preferences"), "x");
       },
       "sandbox: profile entry is not a directory: "},
      {"PackageLink",
       [&](const std::string& p) {
         std::string pkg = JoinPath(p, "extensions/veskbutton@vesk.invalid.xpi");
         fs::remove(pkg);
         // Nothing named "key" exists in the secret directory, so this link dangles. The expected
         // error still speaks of a link, which a check that followed it could not report.
         fs::create_symlink(JoinPath(secret, "key"), pkg);
       },
       "sandbox: profile entry is a symbolic link: "},
      {"PackageDirectory",
       [&](const std::string& p) {
         std::string pkg = JoinPath(p, "extensions/https-upgrade@vesk.invalid.xpi");
         fs::remove(pkg);
         fs::create_directory(pkg);
       },
       "sandbox: profile entry is not a regular file: "},
  };
  // The plants destroy parts of the profile, so an untouched copy is kept outside it and every
  // case starts from that.
  const std::string pristine = JoinPath(home.root, "pristine");
  fs::copy(P, pristine, fs::copy_options::recursive);
  for (const Case& c : cases) {
    // Copying over the old profile would merge with the last plant; removing it first gives the
    // case a clean tree.
    fs::remove_all(P);
    fs::copy(pristine, P, fs::copy_options::recursive);
    c.plant(P);
    auto launch = prepareVeskBrowser(*cfg, nullptr, sockets);
    ASSERT_FALSE(launch) << c.name;
    EXPECT_THAT(launch.error().What(), HasSubstr(c.error)) << c.name;
  }
}

// The updater's container writes the whole bundle, so a link there may be
// planted too; bwrap follows a bind's source, and the host directory a link
// names (here the test's "secret", in life "/" or the home) would reach the
// browser read-write.
TEST_F(BrowserContainer, LinksPlantedInTheBundleAreRefused) {
  // For the first three cases the link leads to this empty directory. For the two profile cases it
  // leads to the moved original, so nothing is missing behind the link and the refusal can come
  // only from the link itself.
  const std::string secret = JoinPath(home.root, "secret");
  const std::string elsewhere = JoinPath(home.root, "elsewhere");
  const std::string data = JoinPath(B, "VeskBrowser/Data/Browser");
  struct Case {
    const char* name;
    std::string link;    // made a link to `target`
    std::string target;  // a copy of what was at `link`, or empty for the secret directory
  };
  const Case cases[] = {
      {"Desktop", JoinPath(B, "Desktop"), ""},
      {"Downloads", JoinPath(B, "Downloads"), ""},
      {"Caches", JoinPath(data, "Caches"), ""},
      {"Profile", P, JoinPath(elsewhere, "profile.default")},
      {"ProfileParent", data, JoinPath(elsewhere, "Browser")},
  };
  // A first launch makes Desktop, Downloads and Caches.
  ASSERT_TRUE(prepareVeskBrowser(*cfg, nullptr, sockets));
  // Every round undoes its own change at the end, because the cases share one tree and the last
  // one replaces a parent of two earlier ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(secret);
    fs::remove_all(elsewhere);
    fs::create_directories(secret);
    fs::create_directories(elsewhere);
    // For "Profile", P is renamed to elsewhere/profile.default and the link at P points there. For
    // "Desktop", the directory is parked under "moved" and the link points to the secret directory
    // instead.
    const std::string moved = c.target.empty() ? JoinPath(home.root, "moved") : c.target;
    fs::rename(c.link, moved);
    fs::create_directory_symlink(c.target.empty() ? secret : c.target, c.link);
    auto launch = prepareVeskBrowser(*cfg, nullptr, sockets);
    // A plain branch rather than an ASSERT, so that a failing case still reaches the two lines
    // that restore the tree for the next one.
    if (launch) {
      ADD_FAILURE() << "a link in the bundle was bound";
    } else {
      // The whole message is compared: it must name the link itself, which for "ProfileParent" is
      // the directory above the profile and not the profile's own path.
      EXPECT_EQ(launch.error().What(), "sandbox: bundle entry is a symbolic link: " + c.link);
    }
    // Removes the link and not what it points to, which frees the name for the rename back.
    fs::remove(c.link);
    fs::rename(moved, c.link);
  }
}

TEST_F(BrowserContainer, MissingMandatorySourcesFailTheLaunch) {
  fs::remove(JoinPath(P, "extensions/vesk-launcher@vesk.invalid.xpi"));
  auto launch = prepareVeskBrowser(*cfg, nullptr, sockets);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().What(),
            "sandbox: roBind source does not exist: " + JoinPath(P, "extensions/vesk-launcher@vesk.invalid.xpi"));
  // Closing the listener leaves its socket file in place, so the file is removed separately below.
  // The package is put back in between, so that only the missing socket can fail the second
  // launch.
  ctrl.reset();
  put(JoinPath(P, "extensions/vesk-launcher@vesk.invalid.xpi"), "PK");
  fs::remove(sockets.control);
  auto again = prepareVeskBrowser(*cfg, nullptr, sockets);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "sandbox: bind source does not exist: " + sockets.control);
}

TEST_F(BrowserContainer, FailedStartClosesTheSurrogate) {
  auto launch = prepareVeskBrowser(*cfg, nullptr, sockets);
  ASSERT_TRUE(launch) << launch.error().What();
  const std::string xorg = JoinPath(cfg->RuntimeDir, "xorg");
  ASSERT_TRUE(FileExists(xorg));
  // This program exits without ever setting up a container, so the start must fail after the
  // surrogate is already listening.
  launch->r.host.bwrapPath = "/bin/false";
  auto proc = startVeskBrowser(std::move(*launch));
  ASSERT_FALSE(proc);
  // The launch was moved into the call, so the failing start had to take the surrogate and its
  // socket file down with it.
  EXPECT_FALSE(FileExists(xorg));
}

TEST_F(BrowserContainer, BrowserThatDiesAtStartIsLoggedWithItsStatus) {
  // Has to exist before the start, since the browser's exit may be logged at any moment after it.
  LogCapture log;
  auto proc = RunVeskBrowserWith(*cfg, nullptr, sockets);
  ASSERT_TRUE(proc) << proc.error().What();
  EXPECT_TRUE((*proc)->Wait());  // success, whatever the browser did
  EXPECT_THAT(log.Text(), HasSubstr("sandbox: firefox exited at start: exit status 1"));
  // The container's end took its surrogate with it.
  EXPECT_FALSE(FileExists(JoinPath(cfg->RuntimeDir, "xorg")));
}

TEST(FilterCodecs, RefusesCodecLibrariesUnlessAllowed) {
  struct Case {
    const char* path;
    bool allowed;
    const char* error;  // empty: accepted
  };
  // The match is on the file name alone and ignores case: a directory called libavcodec does no
  // harm, while LIBAVCODEC.so.59 is refused. The error repeats the name in its original spelling.
  const Case cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libavcodec.so.59", false,
       "sandbox: Attempted to load AV codec when disabled: libavcodec.so.59"},
      {"/x/LibAVCodec-ffmpeg.so.56", false, "sandbox: Attempted to load AV codec when disabled: LibAVCodec-ffmpeg.so.56"},
      {"/x/LIBAVCODEC.so.59", false, "sandbox: Attempted to load AV codec when disabled: LIBAVCODEC.so.59"},
      {"/x/libgstvideo-1.0.so.0", false, "sandbox: Attempted to load AV codec when disabled: libgstvideo-1.0.so.0"},
      {"/x/libgstapp-1.0.so.0", false, "sandbox: Attempted to load AV codec when disabled: libgstapp-1.0.so.0"},
      {"/x/libstreamer.so", false, "sandbox: Attempted to load AV codec when disabled: libstreamer.so"},
      {"/libavcodec/libz.so.1", false, ""},
      {"/x/libavcodec.so.59", true, ""},
      {"/x/libgstreamer-1.0.so.0", false, ""},
  };
  auto check = [&] {
    for (const Case& c : cases) {
      auto st = filterCodecs(c.path, c.allowed);
      // Looks at the first character of the expected error: an empty string means that the path
      // must be accepted.
      if (*c.error) {
        ASSERT_FALSE(st) << c.path;
        EXPECT_EQ(st.error().What(), c.error);
      } else {
        EXPECT_TRUE(st) << c.path;
      }
    }
  };
  check();

  // The browser is started under the user's locale, which the toolkit sets;
  // under a Turkish one "I" has no single-byte lower case.
  testutil::TurkishLocale tr;
  if (!tr.Active()) GTEST_SKIP() << "no Turkish locale could be had (the locales package)";
  // The same table again, now under the Turkish locale. LIBAVCODEC.so.59 is the telling case:
  // lowering its "I" by the locale's rules would not give "i", and the library would slip through.
  check();
}

TEST(PreferredCodec, FirstOfThePreferenceTable) {
  auto real = dynlib::LoadCache();
  ASSERT_TRUE(real);
  std::string libz = fs::canonical(real->GetLibraryPath("libz.so.1")).string();
  // Builds a cache in which every codec name leads to the host's own libz, a file that exists, so
  // the choice can depend on the names alone.
  auto cacheOf = [&](std::vector<const char*> names) {
    std::vector<dynlib::cacheEntry> entries;
    for (const char* n : names) entries.push_back({n, libz, dynlib::kRequiredCacheFlags, 0, 0});
    return dynlib::Cache::FromEntries(entries, 0);
  };
  // The second entry wins although it has the lower number, so neither the cache's order nor the
  // highest version decides. A name the table lacks, such as version 60 below, gives an empty
  // string.
  EXPECT_EQ(preferredCodec(cacheOf({"libavcodec.so.57", "libavcodec-ffmpeg.so.56"})), "libavcodec-ffmpeg.so.56");
  EXPECT_EQ(preferredCodec(cacheOf({"libavcodec.so.53", "libavcodec.so.55"})), "libavcodec.so.55");
  EXPECT_EQ(preferredCodec(cacheOf({"libavcodec.so.60"})), "");
}

TEST(PaX, MarksOnlyOnAHardenedKernel) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  std::string dir = fs::temp_directory_path() / fmt::format("pax-{}", ::getpid());
  fs::create_directories(dir);
  std::string exe = JoinPath(dir, "firefox");
  put(exe, "x");
  // Any failure to read counts as no attribute, including a value longer than the 16 bytes of the
  // buffer.
  auto attr = [&]() -> std::optional<std::string> {
    char buf[16];
    ssize_t n = ::getxattr(exe.c_str(), "user.pax.flags", buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
  };
  if (::setxattr(exe.c_str(), "user.pax.flags", "em", 2, 0) != 0) GTEST_SKIP() << "no user xattrs on " << dir;
  {
    LogCapture log;
    // The calls build on each other's result: "em" is already set and is kept with a log line, the
    // next call removes it, another finds nothing to remove, and the last one sets "m".
    EXPECT_TRUE(applyPaXAttributesFor(exe, true));
    EXPECT_EQ(attr(), "em");
    EXPECT_THAT(log.Text(), HasSubstr("sandbox: PaX attributes already set: firefox"));
  }
  EXPECT_TRUE(applyPaXAttributesFor(exe, false));
  EXPECT_EQ(attr(), std::nullopt);
  EXPECT_TRUE(applyPaXAttributesFor(exe, false));  // nothing there: nothing to do
  EXPECT_TRUE(applyPaXAttributesFor(exe, true));
  EXPECT_EQ(attr(), "m");
  fs::remove_all(dir);
}

TEST(SelfRando, EmptyEnvironOnlyForOldAlphasOnAFakeProc) {
  struct Case {
    const char* channel;
    const char* version;
    bool mountProc;
    bool want;
  };
  // The first row is the one that needs the empty file. The others each break a condition: a
  // version past 7.5a3, a channel other than alpha, or a real proc file system.
  const Case cases[] = {
      {"alpha", "7.5a3", false, true},
      {"alpha", "7.5a4", false, false},
      {"release", "7.0", false, false},
      {"alpha", "7.5a3", true, false},
  };
  for (const Case& c : cases) {
    sandbox::rivara r{sandbox::hostFacts{}};
    r.mountProc = c.mountProc;
    // The two ways to provide /proc exclude each other, so one is set as the opposite of the
    // other.
    r.fakeProc = !c.mountProc;
    config::Manifest m;
    m.Channel = c.channel;
    m.Version = c.version;
    selfRandoWorkaround(r, &m);
    // Descriptor 3 carries the options themselves, as in the launch's command line, so the only
    // file passed here gets 4.
    EXPECT_EQ(hasRun(r.renderOptions(), {"--file", "4", "/proc/self/environ"}), c.want) << c.channel << c.version;
  }
}

}  // namespace
}  // namespace cloistra::containers
