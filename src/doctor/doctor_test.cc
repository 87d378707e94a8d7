/*
 * Tests the diagnosis on hand-made facts and the probe on a temporary sysctl tree. healthy()
 * supplies facts that give nothing but ok findings; each entry of kCases spoils them in one
 * respect and names the finding, fix and container hint expected from that. Since the starting
 * point is clean, the parameterised test can also demand that every other item stays ok. The Probe
 * test runs against the real system, so it asserts only what its own tree and paths determine.
 */
#include "doctor/doctor.h"

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::doctor {
namespace {

using ::testing::HasSubstr;

// A host that has everything the launcher needs.
HostFacts healthy() {
  // Fields not set here keep defaults that count as healthy: root is false, so no "user" finding
  // is made, and audio is off, so the pulse fields are not consulted.
  HostFacts f;
  f.unprivilegedUsernsClone = "1";
  f.apparmorRestrictUserns = "0";
  f.maxUserNamespaces = "15000";
  f.usernsWorks = true;
  f.bwrapFound = true;
  f.bwrapPath = "/usr/bin/bwrap";
  // Has the same form as the text Probe stores, program name first, because Diagnose parses it.
  f.bwrapVersionOutput = "bubblewrap 0.8.0";
  f.seccompFilter = true;
  // The lowest ABI that Diagnose rates ok.
  f.landlockAbi = 6;
  f.display = ":0";
  f.displaySocket = "/tmp/.X11-unix/X0";
  f.displaySocketConnects = true;
  f.runtimeDir = "/run/user/1000";
  f.runtimeDirUsable = true;
  f.dataDir = "/home/u/.local/share/cloistra";
  // 50 GiB, well over the 1 GiB of kBundleSpace.
  f.freeBytes = 50ull << 30;
  return f;
}

// Returns the first match or null. The pointer leads into the vector passed in, so that vector
// must outlive it; a temporary argument would leave it dangling.
const Finding* find(const std::vector<Finding>& fs, const std::string& item, Severity s) {
  for (const auto& f : fs) {
    if (f.item == item && f.severity == s) return &f;
  }
  return nullptr;
}

TEST(Diagnose, AHealthyHostHasNoProblemAndNoHints) {
  auto fs = Diagnose(healthy());
  for (const auto& f : fs) EXPECT_EQ(f.severity, Severity::ok) << f.item << ": " << f.detail;
  EXPECT_EQ(ContainerHints(fs), "");
}

// One way to spoil a healthy host and what must follow. breakIt is a plain function pointer, so
// the lambdas in the table cannot capture anything. detail and fix are substrings, which leaves
// the rest of the wording free to change.
struct Case {
  const char* name;
  void (*breakIt)(HostFacts&);
  const char* item;
  Severity severity;
  const char* detail;  // a piece of what was found
  const char* fix;     // a piece of the fix
  bool stopsContainers;
};

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// An entry must upset a single item only, or the check on the other findings fails. Where Probe
// would set several fields together, such as a flag and its error text, the entry sets them all.
const Case kCases[] = {
    {"UsernsCloneOff", [](HostFacts& f) { f.unprivilegedUsernsClone = "0", f.usernsWorks = false; }, "user namespaces",
     Severity::problem, "kernel.unprivileged_userns_clone is 0", "sysctl -w kernel.unprivileged_userns_clone=1", true},
    {"AppArmorRestricts", [](HostFacts& f) { f.apparmorRestrictUserns = "1"; }, "user namespaces", Severity::problem,
     "apparmor_restrict_unprivileged_userns is 1", "apparmor_parser -r /etc/apparmor.d/bwrap", true},
    {"NoNamespacesLeft", [](HostFacts& f) { f.maxUserNamespaces = "0", f.usernsWorks = false; }, "user namespaces",
     Severity::problem, "user.max_user_namespaces is 0", "sysctl -w user.max_user_namespaces=", true},
    {"RefusedWithoutASwitch",
     [](HostFacts& f) { f.usernsWorks = false, f.usernsError = "unshare(CLONE_NEWUSER): Operation not permitted"; },
     "user namespaces", Severity::problem, "Operation not permitted", "CONFIG_USER_NS", true},
    {"LimitReachedInAnEnclosingContainer",
     [](HostFacts& f) {
       // ENOSPC is what selects the "switched off" text. The entry before this one leaves
       // usernsErrno at 0 and so gets the general advice with CONFIG_USER_NS.
       f.usernsWorks = false, f.usernsErrno = ENOSPC, f.usernsError = "unshare(CLONE_NEWUSER): No space left on device";
     },
     "user namespaces", Severity::problem, "switched off", "sysctl -w user.max_user_namespaces=15000", true},
    {"NoBwrap", [](HostFacts& f) { f.bwrapFound = false, f.bwrapError = "No such file or directory"; }, "bubblewrap",
     Severity::problem, "/usr/bin/bwrap not found", "apt-get install bubblewrap", true},
    {"BwrapTooOld", [](HostFacts& f) { f.bwrapVersionOutput = "bubblewrap 0.1.2"; }, "bubblewrap", Severity::problem,
     "0.1.2 is too old", "apt-get install bubblewrap", true},
    {"BwrapWithoutDieWithParent", [](HostFacts& f) { f.bwrapVersionOutput = "bubblewrap 0.1.7"; }, "bubblewrap",
     Severity::warning, "0.1.7", "newer bubblewrap", false},
    {"BwrapVersionGarbage", [](HostFacts& f) { f.bwrapVersionOutput = "bubblewrap x.y"; }, "bubblewrap",
     Severity::problem, "bubblewrap version", "--reinstall", true},
    {"NoSeccompFilter", [](HostFacts& f) { f.seccompFilter = false; }, "seccomp", Severity::problem,
     "does not take seccomp filter", "CONFIG_SECCOMP_FILTER", true},
    {"OldLandlock", [](HostFacts& f) { f.landlockAbi = 4; }, "Landlock", Severity::warning, "Landlock ABI 4", "6.12",
     false},
    {"NoLandlock", [](HostFacts& f) { f.landlockAbi = 0; }, "Landlock", Severity::warning, "not available",
     "lsm=landlock", false},
    {"NoDisplay", [](HostFacts& f) { f.display.clear(); }, "X display", Severity::problem, "DISPLAY is not set",
     "X11 desktop session", false},
    {"RemoteDisplay",
     [](HostFacts& f) { f.display = "host:0", f.displaySocket.clear(), f.displayError = "not a local display"; },
     "X display", Severity::problem, "host:0", "local display", false},
    {"DeadDisplay", [](HostFacts& f) { f.displaySocketConnects = false, f.displayError = "Connection refused"; },
     "X display", Severity::problem, "no X server answers", "start the X server", false},
    {"NoRuntimeDir", [](HostFacts& f) { f.runtimeDir.clear(); }, "runtime directory", Severity::problem,
     "XDG_RUNTIME_DIR is not set", "/run/user/$(id -u)", false},
    {"RuntimeDirNotWritable", [](HostFacts& f) { f.runtimeDirUsable = false, f.runtimeDirError = "Permission denied"; },
     "runtime directory", Severity::problem, "Permission denied", "you own", false},
    {"AudioOnWithoutServer",
     [](HostFacts& f) { f.audioEnabled = true, f.pulseError = "connect /run/user/1000/pulse/native: No such file"; },
     "PulseAudio", Severity::problem, "no PulseAudio server answers", "pulseaudio --start", false},
    {"DiskFull", [](HostFacts& f) { f.freeBytes = 100ull << 20; }, "disk space", Severity::problem, "100 MiB free",
     "XDG_DATA_HOME", false},
    {"Root", [](HostFacts& f) { f.root = true; }, "user", Severity::warning, "running as root", "desktop's user",
     false},
};

class DiagnoseCase : public ::testing::TestWithParam<Case> {};

TEST_P(DiagnoseCase, NamesTheProblemAndItsFix) {
  const Case& c = GetParam();
  HostFacts facts = healthy();
  c.breakIt(facts);
  auto fs = Diagnose(facts);
  const Finding* f = find(fs, c.item, c.severity);
  // Must be an ASSERT: the lines below dereference the pointer. The rendered findings in the
  // message show what was reported instead.
  ASSERT_NE(f, nullptr) << Render(fs);
  EXPECT_THAT(f->detail, HasSubstr(c.detail));
  EXPECT_THAT(f->fix, HasSubstr(c.fix));
  // Only this item changed: nothing else is reported as wrong.
  for (const auto& other : fs) {
    // Findings of the same item are passed over, because one item may yield several.
    if (other.item != c.item) {
      EXPECT_EQ(other.severity, Severity::ok) << Render(fs);
    }
  }
  std::string hints = ContainerHints(fs);
  if (c.stopsContainers) {
    // Looks for the whole fix text, not just the piece in the table: the hint has to carry it
    // uncut.
    EXPECT_THAT(hints, HasSubstr(f->fix));
  } else {
    // Covers both ways of being left out: an item that does not concern containers, and a warning
    // on one that does, such as bubblewrap 0.1.7.
    EXPECT_EQ(hints, "");
  }
}

// Names each instance after its case, for example
// Host/DiagnoseCase.NamesTheProblemAndItsFix/NoBwrap, instead of by a running index.
INSTANTIATE_TEST_SUITE_P(Host, DiagnoseCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With two switches off, both fixes must appear: someone who mended only the first would still be
// unable to create a namespace.
TEST(Diagnose, EverySwitchThatIsOffIsNamed) {
  HostFacts f = healthy();
  f.unprivilegedUsernsClone = "0";
  f.maxUserNamespaces = "0";
  f.usernsWorks = false;
  auto fs = Diagnose(f);
  std::string hints = ContainerHints(fs);
  EXPECT_THAT(hints, HasSubstr("kernel.unprivileged_userns_clone=1"));
  EXPECT_THAT(hints, HasSubstr("user.max_user_namespaces=15000"));
}

// The probe reads the switches from the tree it is pointed at, and a switch
// this kernel lacks stays unknown rather than counting as off.
TEST(Probe, ReadsTheSwitchesOfTheGivenTree) {
  // The process id keeps test processes that run at the same time out of each other's tree.
  auto root = std::filesystem::temp_directory_path() / ("doctor-sysctl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "kernel");
  std::filesystem::create_directories(root / "user");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Probe reads it.
  std::ofstream(root / "kernel/unprivileged_userns_clone") << "0\n";
  // The blank before the newline is deliberate: the expected "123" shows that it is trimmed.
  std::ofstream(root / "user/max_user_namespaces") << "123 \n";
  ProbeOptions o;
  o.sysctlRoot = root.string();
  // A path inside the fresh tree that is never created, so the result does not depend on whether
  // the host has bubblewrap.
  o.bwrapPath = (root / "no-bwrap").string();
  // Three levels are missing, so the search for free space has to climb from "made" back to the
  // tree's root.
  o.dataDir = (root / "not/yet/made").string();
  // Everything not redirected by the options, such as the namespace attempt and DISPLAY, comes
  // from the real host and is therefore not asserted.
  HostFacts f = Probe(o);
  EXPECT_EQ(f.unprivilegedUsernsClone, "0");
  EXPECT_EQ(f.maxUserNamespaces, "123");
  // No file was written for this switch, so it has to come back without a value.
  EXPECT_FALSE(f.apparmorRestrictUserns.has_value());
  EXPECT_FALSE(f.bwrapFound);
  // Free space is measured at the nearest directory that exists.
  EXPECT_TRUE(f.freeBytes.has_value());
  auto fs = Diagnose(f);
  EXPECT_NE(find(fs, "bubblewrap", Severity::problem), nullptr) << Render(fs);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace cloistra::doctor
