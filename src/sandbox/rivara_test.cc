/*
 * Checks the container builder through what it renders, without starting a container. Most tests
 * fill in host facts by hand, apply option operations to a builder, then compare the elements,
 * file contents or error text from `plan`, `renderOptions` and `renderFiles`. The parsers, the
 * mode formatter and the console logger are called directly with small tables of input. Some tests
 * do depend on the machine: they run scripts that stand in for bwrap, probe the installed one,
 * read the real linker cache or expect a library at a fixed path. Temporary trees supply the
 * sources that the operations look up on the host.
 */
#include "sandbox/rivara.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/log.h"
#include "dynlib/dynlib.h"
#include "sandbox/fdio.h"

namespace cloistra::sandbox {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using Strings = std::vector<std::string>;

// A fresh directory under the test's temporary directory.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the X characters in place, so it needs a writable buffer; the result
    // points into `tmpl` and is copied into `path_` before `tmpl` goes away.
    std::string tmpl = (std::filesystem::temp_directory_path() / "rivara-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Symbolic links in the tree are removed as links, so a test may plant one without endangering
  // its target.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Missing parent directories are created, so "prof/sub/b.txt" needs no earlier call. The mode is
  // set with a separate `chmod`, which the umask does not reduce, and the full path comes back for
  // use as a bind source or executable.
  std::string put(const std::string& rel, const std::string& data, mode_t mode = 0644) const {
    std::string p = JoinPath(path_, rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The stream is a temporary, so the data is flushed and the file closed at the end of this
    // statement. A script must be closed before it is run, since Linux refuses to execute a file
    // still open for writing.
    std::ofstream(p) << data;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// The facts of a host with user namespaces and bwrap 0.8.0, without probing.
hostFacts factsWithUserNs(bwrapVersion v = {0, 8, 0}) {
  hostFacts h;
  h.userNs = true;
  h.bwrapPath = kBwrapPath;
  h.version = v;
  // The ids differ from each other and from the 1000 used inside a user namespace, so a test can
  // tell from the output which one was rendered.
  h.uid = 4321;
  h.gid = 8765;
  return h;
}

// `cmd` has no default, so it is filled in here; everything else stays as the constructor derived
// it from the facts.
rivara builderWithUserNs(bwrapVersion v = {0, 8, 0}) {
  rivara r(factsWithUserNs(v));
  r.cmd = "/bin/true";
  return r;
}

// The slice of `v` after the first occurrence of `key`, `n` long.
Strings after(const Strings& v, const std::string& key, size_t n) {
  auto it = std::find(v.begin(), v.end(), key);
  // The distance counts the key itself, so at most `n` means that fewer than `n` elements follow
  // it. With {"--seccomp", "7"} and n = 1 the distance is 2 and the result {"7"}; n = 2 would give
  // an empty slice, which then fails the caller's comparison instead of reading past the end.
  if (it == v.end() || size_t(v.end() - it) <= n) return {};
  return Strings(it + 1, it + 1 + long(n));
}

// `want` is compared for accepted output and `error` for refused output; the other one is a
// filler.
struct VersionCase {
  const char* output;
  bool ok;
  bwrapVersion want;
  const char* error;
};

TEST(BwrapVersion, Parses) {
  const VersionCase cases[] = {
      {"bubblewrap 0.1.7\n", true, {0, 1, 7}, ""},
      {"bubblewrap 0.8.0", true, {0, 8, 0}, ""},
      {"  1.0.0  \n", true, {1, 0, 0}, ""},
      {"bubblewrap 0.4.1.9", true, {0, 4, 1}, ""},
      {"bubblewrap 0.2", false, {}, "unable to determine bubblewrap version"},
      {"", false, {}, "unable to determine bubblewrap version"},
      {"bubblewrap 0.x.1", false, {}, "unable to parse bubblewrap version: parsing \"x\": invalid syntax"},
      {"bubblewrap 0.1.99999999999", false, {}, "unable to parse bubblewrap version: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = parseBwrapVersion(c.output);
    ASSERT_EQ(v.has_value(), c.ok) << c.output;
    if (c.ok) {
      EXPECT_EQ(v->String(), c.want.String()) << c.output;
    } else {
      EXPECT_EQ(v.error().What(), c.error) << c.output;
    }
  }
}

TEST(BwrapInfo, ChildPidOnly) {
  // The value 4294967297 is 2^32 + 1: cut down to a 32-bit pid it would become 1, a valid-looking
  // process id, so the range has to be checked before the conversion. Zero can mark the error rows
  // because it is itself refused as a child pid.
  struct Case {
    const char* record;
    pid_t want;         // 0: an error
    const char* error;  // part of the error text
  } cases[] = {
      {"{\n    \"child-pid\": 4242\n}\n", 4242, ""},
      {"{\"child-pid\": 7, \"cgroup-namespace\": 1}", 7, ""},
      {"{\"child-pid\": 0}", 0, "without a valid child-pid"},
      {"{\"child-pid\": -3}", 0, "without a valid child-pid"},
      {"{\"child-pid\": 4294967297}", 0, "without a valid child-pid"},
      {"{\"child-pid\": 1.5}", 0, "without a valid child-pid"},
      {"{\"child-pid\": \"12\"}", 0, "without a valid child-pid"},
      {"{}", 0, "without a valid child-pid"},
      {"[12]", 0, "malformed bubblewrap info"},
      {"{\"child-pid\": 12", 0, "malformed bubblewrap info"},
  };
  for (const auto& c : cases) {
    auto pid = parseBwrapInfo(c.record);
    if (c.want != 0) {
      ASSERT_TRUE(pid) << c.record << ": " << pid.error().What();
      EXPECT_EQ(*pid, c.want);
    } else {
      ASSERT_FALSE(pid) << c.record;
      EXPECT_THAT(pid.error().What(), HasSubstr(c.error)) << c.record;
    }
  }
}

TEST(BwrapVersion, DieWithParentFrom018) {
  struct Case {
    bwrapVersion v;
    bool die;
  };
  // 0.2.0 and 1.0.0 have a patch number below 8 and still count as newer than 0.1.8, so comparing
  // the three parts independently would fail here.
  for (const Case& c : {Case{{0, 1, 7}, false}, Case{{0, 1, 8}, true}, Case{{0, 2, 0}, true}, Case{{1, 0, 0}, true}}) {
    auto p = builderWithUserNs(c.v).plan();
    ASSERT_TRUE(p) << p.error().What();
    bool has = std::find(p->options.begin(), p->options.end(), "--die-with-parent") != p->options.end();
    EXPECT_EQ(has, c.die) << c.v.String();
  }
}

TEST(NewRivara, RefusesMissingOrOldBwrap) {
  TempDir t;
  struct Case {
    const char* script;  // empty: no executable at all
    const char* error;
  };
  // The third script writes to both streams and exits with 3; its expected error holds the text of
  // both, standard output first. The last one succeeds but prints only two version components, so
  // the parser's own error comes through without a prefix.
  const Case cases[] = {
      {"", "sandbox: unable to find bubblewrap binary"},
      {"#!/bin/sh\necho bubblewrap 0.1.2\n", "sandbox: bubblewrap appears to be older than 0.1.3, you MUST upgrade."},
      {"#!/bin/sh\necho broken; echo oops >&2; exit 3\n", "sandbox: failed to query bubblewrap version: broken\noops\n"},
      {"#!/bin/sh\necho bubblewrap 0.2\n", "unable to determine bubblewrap version"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A separate name per case keeps the first one, which creates no file, pointing at a path that
    // does not exist.
    std::string path = JoinPath(t.path(), fmt::format("bwrap{}", i++));
    if (*c.script) t.put(std::filesystem::path(path).filename(), c.script, 0755);
    auto r = probeHost({path});
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().What(), c.error);
  }
  // The script prints a version only when called with `--version` and with HOME and USER both
  // empty. A probe that passed on the launcher's environment would get no output and a failing
  // exit status wherever either is set.
  std::string ok = t.put("bwrap-ok", "#!/bin/sh\n[ \"$1\" = --version ] && [ -z \"$HOME$USER\" ] && echo bubblewrap 0.1.3\n", 0755);
  // The first candidate is missing, so success also shows that the search moves on to the next
  // path.
  auto h = probeHost({"/nonexistent/bwrap", ok});
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_EQ(h->bwrapPath, ok);
  EXPECT_EQ(h->version.String(), "0.1.3");
  EXPECT_EQ(h->userNs, FileExists("/proc/self/ns/user"));
  EXPECT_EQ(h->usrLib64, FileExists("/usr/lib64"));
  EXPECT_EQ(h->uid, ::getuid());
  rivara r(*h);
  EXPECT_EQ(r.hostname, "amnesia");
  EXPECT_EQ(r.homeDir, "/home/amnesia");
  EXPECT_TRUE(r.unshare.pid && r.unshare.ipc && r.unshare.net && r.unshare.uts && r.unshare.cgroup);
  // The user namespace is the one that depends on the host; the other five are requested whatever
  // the facts say.
  EXPECT_EQ(r.unshare.user, h->userNs);
}

TEST(Plan, OptionBlockOfADefaultContainer) {
  rivara r = builderWithUserNs();
  r.cmdArgs = {"-f", "x"};
  // Turns off the fresh /proc, which would otherwise add its own elements to the exact list below.
  r.mountProc = false;
  r.dir("/home/amnesia/vesk");
  auto p = r.plan();
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_THAT(p->argv, ElementsAre(kBwrapPath, "--args", "3", "/bin/true", "-f", "x"));
  // Order matters as much as content, because bwrap carries out its file system operations in
  // sequence. The caller's directory comes after the defaults, so it lands in a home directory
  // that already exists, and the user database follows the caller's operations. Descriptor 3
  // carries the option block, 4 and 5 the two files, which leaves 6 for the info record.
  Strings want = {"--dev", "/dev", "--tmpfs", "/tmp", "--setenv", "XDG_RUNTIME_DIR", "/run/user/1000", "--dir",
                  "/run/user/1000", "--setenv", "HOME", "/home/amnesia", "--dir", "/home/amnesia",
                  "--ro-bind", "/usr/lib", "/usr/lib", "--ro-bind", "/lib", "/lib", "--ro-bind", "/lib64", "/lib64"};
  want.insert(want.end(), {"--unshare-user", "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
                           "--unshare-cgroup-try", "--hostname", "amnesia", "--uid", "1000", "--gid", "1000",
                           "--die-with-parent", "--info-fd", "6", "--dir", "/home/amnesia/vesk", "--file", "4",
                           "/etc/passwd", "--file", "5", "/etc/group"});
  EXPECT_THAT(p->options, ElementsAreArray(want));
  EXPECT_THAT(p->fileData, ElementsAre("amnesia:x:1000:1000:Debian Live User,,,:/home/amnesia:/bin/bash\n",
                                       "amnesia:x:1000:\n"));
  // The length is given because a plain literal would end at its first zero byte. The seven bytes
  // are "--a" and its zero (4), the lone zero of the empty element (1), and "b" with its zero (2).
  EXPECT_EQ(encodeOptionBlock({"--a", "", "b"}), std::string("--a\0\0b\0", 7));
}

TEST(Plan, DescriptorNumbersWithOneFileAndAFilter) {
  rivara r = builderWithUserNs();
  // Files take the descriptors from 4 up in the order they are rendered: this one gets 4, passwd 5
  // and group 6. The filter comes next with 7 and the info pipe last with 8, so one more file
  // shifts both.
  r.file("/home/amnesia/vesk/etc/veskrc", "conf");
  // The filter writes nothing; being set is enough to make the plan reserve a descriptor for it.
  r.seccompFn = [](int) -> Status { return {}; };
  auto p = r.plan();
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_THAT(after(p->options, "--seccomp", 1), ElementsAre("7"));
  EXPECT_THAT(after(p->options, "--info-fd", 1), ElementsAre("8"));
  EXPECT_THAT(Strings(p->options.end() - 9, p->options.end()),
              ElementsAre("--file", "4", "/home/amnesia/vesk/etc/veskrc", "--file", "5", "/etc/passwd", "--file", "6",
                          "/etc/group"));
  ASSERT_EQ(p->fileData.size(), 3u);
  EXPECT_EQ(p->fileData[0], "conf");
}

TEST(Plan, FakeMachineIdentityAfterUserDatabase) {
  rivara r = builderWithUserNs();
  r.fakeDbus = true;
  auto p = r.plan();
  ASSERT_TRUE(p) << p.error().What();
  // The machine id is a third file on descriptor 6, after passwd and group on 4 and 5, which moves
  // the info pipe from 6 to 7.
  EXPECT_THAT(after(p->options, "--info-fd", 1), ElementsAre("7"));
  EXPECT_THAT(Strings(p->options.end() - 9, p->options.end()),
              ElementsAre("--file", "5", "/etc/group", "--file", "6", "/var/lib/dbus/machine-id", "--symlink",
                          "/var/lib/dbus/machine-id", "/etc/machine-id"));
  ASSERT_EQ(p->fileData.size(), 3u);
  EXPECT_EQ(p->fileData[2], "000102030405060708090a0b0c0d0e0f\n");
}

TEST(Plan, WithoutUserNamespace) {
  // Version 0.1.7 also predates `--die-with-parent`, so one plan covers both the missing namespace
  // and the missing option.
  hostFacts h = factsWithUserNs({0, 1, 7});
  h.userNs = false;
  rivara r(h);
  r.cmd = "/bin/true";
  EXPECT_EQ(r.runtimeDir, "/run/user/4321");
  auto p = r.plan();
  ASSERT_TRUE(p) << p.error().What();
  for (const char* absent : {"--unshare-user", "--uid", "--gid", "--die-with-parent"}) {
    EXPECT_THAT(p->options, Not(::testing::Contains(absent)));
  }
  // Without a user namespace the ids cannot be mapped to 1000, so the user database has to name
  // the host's own uid and gid.
  EXPECT_EQ(p->fileData[0], "amnesia:x:4321:8765:Debian Live User,,,:/home/amnesia:/bin/bash\n");
  EXPECT_EQ(p->fileData[1], "amnesia:x:8765:\n");
}

TEST(Plan, HostWithUsrLib64BindsItToo) {
  hostFacts h = factsWithUserNs();
  h.usrLib64 = true;
  rivara r(h);
  r.cmd = "/bin/true";
  auto p = r.plan();
  ASSERT_TRUE(p) << p.error().What();
  Strings want = {"--ro-bind", "/lib64", "/lib64", "--ro-bind", "/usr/lib64", "/usr/lib64"};
  // Searching for all six elements as one run also pins the order: /usr/lib64 directly after
  // /lib64.
  EXPECT_TRUE(std::search(p->options.begin(), p->options.end(), want.begin(), want.end()) != p->options.end());
}

TEST(Plan, FreshProcHasTheKernelsPartsReadOnly) {
  hostFacts h = factsWithUserNs();
  h.procCovers = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};
  for (bool mountProc : {true, false}) {
    rivara r(h);
    r.cmd = "/bin/true";
    r.mountProc = mountProc;
    auto p = r.plan();
    ASSERT_TRUE(p) << p.error().What();
    // The covers must come after `--proc`: mounting a fresh /proc later would hide binds made
    // beneath it.
    Strings want = {"--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind", "/proc/sysrq-trigger",
                    "/proc/sysrq-trigger", "--ro-bind", "/proc/irq", "/proc/irq", "--ro-bind", "/proc/bus", "/proc/bus"};
    EXPECT_EQ(std::search(p->options.begin(), p->options.end(), want.begin(), want.end()) != p->options.end(),
              mountProc);
    // The search above also comes out false when just part of the run is missing, so this line
    // makes sure that without a mounted /proc no cover for /proc/sys is left behind.
    EXPECT_EQ(std::find(p->options.begin(), p->options.end(), "/proc/sys") != p->options.end(), mountProc);
  }
  // This part asks the real host, so it needs a usable bwrap at `kBwrapPath`.
  auto probed = probeHost();
  ASSERT_TRUE(probed) << probed.error().What();
  EXPECT_THAT(probed->procCovers, Contains("/proc/sys"));
}

TEST(Plan, ProcAndHostnameChoices) {
  struct Case {
    bool mountProc, fakeProc;
    Strings want;
  };
  for (const Case& c : {Case{true, false, {"--proc", "/proc"}}, Case{false, true, {"--dir", "/proc/self/task/fakeProc"}},
                        Case{false, false, {}}}) {
    rivara r = builderWithUserNs();
    r.mountProc = c.mountProc;
    r.fakeProc = c.fakeProc;
    auto p = r.plan();
    ASSERT_TRUE(p);
    bool proc = std::find(p->options.begin(), p->options.end(), "--proc") != p->options.end();
    bool fake = std::find(p->options.begin(), p->options.end(), "/proc/self/task/fakeProc") != p->options.end();
    EXPECT_EQ(proc, c.mountProc);
    // The fake directory appears when `fakeProc` is set and the real mount is off.
    EXPECT_EQ(fake, !c.mountProc && c.fakeProc);
  }
  rivara r = builderWithUserNs();
  // The default hostname is still set here, and naming a host without a separate UTS namespace is
  // the conflict that `plan` refuses.
  r.unshare.uts = false;
  auto p = r.plan();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "sandbox: hostname set, without new UTS namespace");
  // The same builder succeeds once the hostname is empty: an error found by `plan` is not
  // recorded, unlike the failure of an option operation.
  r.hostname.clear();
  r.chdir = "/home/amnesia";
  p = r.plan();
  ASSERT_TRUE(p);
  EXPECT_THAT(p->options, Not(::testing::Contains("--hostname")));
  EXPECT_THAT(after(p->options, "--chdir", 1), ElementsAre("/home/amnesia"));
}

TEST(Options, AppendInCallOrder) {
  TempDir t;
  // Binds look up their source on the host when they are added, so the file has to exist first.
  std::string src = t.put("f", "x");
  rivara r = builderWithUserNs();
  r.bind(src, "/a");
  r.roBind(src, "/b");
  r.bind("/nonexistent/x", "/c", true);  // optional and missing: nothing
  r.file("/d", "1");
  r.dir("/e");
  // A link's target may be relative; the absolute path rule applies to the place where the link is
  // made.
  r.symlink("rel/target", "/f");
  r.tmpfs("/g");
  r.setenv("K", "v=w");
  r.file("/h", "2");
  ASSERT_TRUE(r.err());
  // Only the added operations show up here, without the defaults that `plan` puts around them. The
  // skipped optional bind leaves no trace, and the second file gets descriptor 5 although five
  // operations lie between the two.
  EXPECT_THAT(r.renderOptions(), ElementsAre("--bind", src, "/a", "--ro-bind", src, "/b", "--file", "4", "/d", "--dir", "/e",
                                  "--symlink", "rel/target", "/f", "--tmpfs", "/g", "--setenv", "K", "v=w", "--file",
                                  "5", "/h"));
  EXPECT_THAT(r.renderFiles(), ElementsAre("1", "2"));
}

TEST(Options, FirstFailureSticks) {
  struct Case {
    const char* name;
    std::function<void(rivara&)> op;
    const char* error;
  };
  // The zero byte case needs the explicit length 8 (one letter, the zero, six characters of
  // "--bind"). As zero bytes end elements in the option block, such a value would otherwise be
  // read by bwrap as a value followed by a new option. A name with "=" is refused because the
  // first "=" separates name from value in an environment entry.
  const Case cases[] = {
      {"MissingBind", [](rivara& r) { r.bind("/nonexistent/x", "/x"); }, "sandbox: bind source does not exist: /nonexistent/x"},
      {"MissingRoBind", [](rivara& r) { r.roBind("/nonexistent/y", "/y"); },
       "sandbox: roBind source does not exist: /nonexistent/y"},
      {"MissingAsset", [](rivara& r) { r.assetFile("/z", "no-such-asset"); }, "Asset no-such-asset not found"},
      {"RelativeDest", [](rivara& r) { r.dir("home"); }, "sandbox: path is not absolute: home"},
      {"ZeroByte", [](rivara& r) { r.setenv("A", std::string("x\0--bind", 8)); }, "zero byte"},
      {"BadEnvName", [](rivara& r) { r.setenv("A=B", "x"); }, "bad environment variable name"},
  };
  for (const Case& c : cases) {
    rivara r = builderWithUserNs();
    c.op(r);
    // This call is valid on its own, so its absence below can only come from the earlier failure.
    r.dir("/after");  // ignored once a failure is recorded
    ASSERT_FALSE(r.err()) << c.name;
    EXPECT_THAT(r.err().error().What(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(r.renderOptions(), Not(::testing::Contains("/after"))) << c.name;
    auto p = r.plan();
    ASSERT_FALSE(p) << c.name;
    EXPECT_THAT(p.error().What(), HasSubstr(c.error)) << c.name;
  }
}

TEST(ModeString, TypeLettersThenPermissions) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  // The type letters replace the leading dash, so a regular file shows one only when no letter
  // applies. Letters can add up: a character device gives "Dc" and a sticky directory "dt", while
  // a block device has just "D". The set-id and sticky bits show as these letters and leave the
  // execute positions at "x".
  for (const Case& c : {Case{S_IFREG | 0755, "-rwxr-xr-x"}, Case{S_IFLNK | 0777, "Lrwxrwxrwx"},
                        Case{S_IFDIR | 0700, "drwx------"}, Case{S_IFCHR | 0666, "Dcrw-rw-rw-"},
                        Case{S_IFBLK | 0660, "Drw-rw----"}, Case{S_IFIFO | 0600, "prw-------"},
                        Case{S_IFSOCK | 0755, "Srwxr-xr-x"}, Case{S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
                        Case{S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"}, Case{S_IFREG | S_ISGID | 0640, "grw-r-----"}}) {
    EXPECT_EQ(modeString(c.mode), c.want);
  }
}

TEST(ShadowDir, CopiesTreeLeavingOutExcludes) {
  TempDir t;
  t.put("prof/a.txt", "A");
  t.put("prof/run.sh", "S", 0755);
  t.put("prof/sub/b.txt", "B");
  t.put("prof/skip/c.txt", "C");
  t.put("prof/skip/deeper/d.txt", "D");
  rivara r = builderWithUserNs();
  // The source ends in a slash and the exclude does not, yet the two have to match; the
  // destination paths must not pick up a double slash either.
  r.shadowDir("/home/amnesia/p", JoinPath(t.path(), "prof/"), {JoinPath(t.path(), "prof/skip")});
  ASSERT_TRUE(r.err()) << r.err().error().What();
  // Entries come in name order, and a directory is created before the files inside it. Nothing of
  // "skip" appears, including the file two levels down.
  EXPECT_THAT(r.renderOptions(), ElementsAre("--tmpfs", "/home/amnesia/p", "--file", "4", "/home/amnesia/p/a.txt", "--file", "5",
                                  "/home/amnesia/p/run.sh", "--dir", "/home/amnesia/p/sub", "--file", "6",
                                  "/home/amnesia/p/sub/b.txt"));
  EXPECT_THAT(r.renderFiles(), ElementsAre("A", "S", "B"));
}

TEST(ShadowDir, IrregularEntryFailsWithoutPartialTree) {
  TempDir t;
  t.put("prof/a.txt", "A");
  // The name sorts after a.txt, so the walk has already taken a regular file when it meets the
  // link. The link's target exists, which shows that being a link is enough to be refused.
  std::string link = JoinPath(t.path(), "prof/z-link");
  ASSERT_EQ(::symlink("a.txt", link.c_str()), 0);
  rivara r = builderWithUserNs();
  r.dir("/before");
  r.shadowDir("/home/amnesia/p", JoinPath(t.path(), "prof"), {});
  ASSERT_FALSE(r.err());
  EXPECT_EQ(r.err().error().What(), fmt::format("sandbox: shadowDir: '{}' irregular perm bits: Lrwxrwxrwx", link));
  // The earlier operation stays, but neither the tmpfs nor a.txt is recorded: a failed copy adds
  // nothing, not even what it had read by then.
  EXPECT_THAT(r.renderOptions(), ElementsAre("--dir", "/before"));
  EXPECT_TRUE(r.renderFiles().empty());
}

// The browser writes the profile that an amnesiac launch copies: files it
// grew sparse to any size must fail the copy with an error naming one, not
// take the launcher's memory (reserving a file's size at once threw
// bad_alloc, which ended the launcher).
TEST(ShadowDir, FilesGrownPastTheBoundFailWithoutPartialTree) {
  struct Case {
    const char* name;
    off_t first, second;  // sizes of prof/b and prof/c
  };
  // Half the bound is 536870912 bytes. In the second case b and c each fit alone, but with the
  // single byte of a.txt they reach 1 + 536870912 + 536870913 = 1073741826, two past the bound, so
  // the total must be carried from file to file.
  constexpr off_t kHalf = off_t{rivara::kMaxShadowBytes / 2};
  for (const Case& c : {Case{"one file of a TiB", off_t{1} << 40, 0}, Case{"two that add up", kHalf, kHalf + 1}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.put("prof/a.txt", "A");
    std::string b = t.put("prof/b", ""), cc = t.put("prof/c", "");
    // Extending a file with `truncate` leaves a hole, so even the TiB takes up practically no disk
    // space on a file system with sparse files.
    ASSERT_EQ(::truncate(b.c_str(), c.first), 0);
    ASSERT_EQ(::truncate(cc.c_str(), c.second), 0);
    rivara r = builderWithUserNs();
    r.dir("/before");
    r.shadowDir("/home/amnesia/p", JoinPath(t.path(), "prof"), {});
    ASSERT_FALSE(r.err());
    // The error names the file at which the running total crosses the bound: b when it is too
    // large by itself, c when b still fitted.
    EXPECT_EQ(r.err().error().What(), fmt::format("sandbox: shadowDir: '{}' takes the copy past {} bytes",
                                                  c.second > 0 ? cc : b, rivara::kMaxShadowBytes));
    EXPECT_THAT(r.renderOptions(), ElementsAre("--dir", "/before"));
    EXPECT_TRUE(r.renderFiles().empty());
  }
}

// The real cache, plus two names for one file, the way a library is wanted
// under its soname and its development name.
dynlib::Cache cacheWithAlias(const std::string& libPath) {
  // Starting from the host's own entries keeps the C library and the dynamic linker resolvable; a
  // cache with just the two invented names could not serve /bin/true.
  auto bytes = ReadFile(dynlib::kCachePath);
  auto entries = dynlib::ParseCacheFile(std::as_bytes(std::span(bytes->data(), bytes->size())));
  EXPECT_TRUE(entries) << entries.error().What();
  for (const char* name : {"libcloistrafoo.so.1", "libcloistrafoo.so"}) {
    entries->push_back({name, libPath, dynlib::kRequiredCacheFlags, 0, 0});
  }
  return dynlib::Cache::FromEntries(*entries, dynlib::RunningOsVersion());
}

// True when `v` holds the elements of `seq` one after another.
bool hasRun(const Strings& v, const Strings& seq) {
  // Finding an option together with its values in one run proves that they belong together, which
  // separate membership checks would not. Both callers use non-empty runs, as an empty one would
  // match anything.
  return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
}

TEST(AppendLibraries, BindsTheClosureOnly) {
  auto real = dynlib::LoadCache();
  ASSERT_TRUE(real) << real.error().What();
  // Binds are rendered with the resolved file as source, so the links that usually lie behind a
  // soname are followed before comparing.
  std::string libz = std::filesystem::canonical(real->GetLibraryPath("libz.so.1")).string();
  auto cache = cacheWithAlias(libz);
  rivara r = builderWithUserNs();
  auto st = r.appendLibraries(cache, {"/bin/true"}, {"libcloistrafoo.so.1", "libcloistrafoo.so"}, "", nullptr);
  ASSERT_TRUE(st) << st.error().What();
  // Turned off by the call, so that `plan` no longer binds the host's whole library directories,
  // which would bring back everything outside the closure.
  EXPECT_FALSE(r.standardLibs);
  const Strings opts = r.renderOptions();
  auto ld = dynlib::FindLdSo(cache);
  ASSERT_TRUE(ld);
  std::string libc = std::filesystem::canonical(cache.GetLibraryPath("libc.so.6")).string();
  EXPECT_TRUE(hasRun(opts, {"--ro-bind", ld->realPath, "/lib/ld-linux-x86-64.so.2"}));
  EXPECT_TRUE(hasRun(opts, {"--ro-bind", libc, "/usr/lib/libc.so.6"}));
  // One file wanted under two names: bound once under the first, linked under the other.
  EXPECT_TRUE(hasRun(opts, {"--ro-bind", libz, "/usr/lib/libcloistrafoo.so", "--symlink",
                              "/usr/lib/libcloistrafoo.so", "/usr/lib/libcloistrafoo.so.1"}));
  // The request lists the ".so.1" name first, but the bind goes to ".so", which sorts before it. A
  // count of one shows that the second name did not bind the file again.
  EXPECT_EQ(std::count(opts.begin(), opts.end(), libz), 1);
  // The last two triples make the 64-bit directories links, so paths through /lib64 and /usr/lib64
  // reach the same bound files.
  EXPECT_THAT(Strings(opts.end() - 6, opts.end()),
              ElementsAre("--symlink", "/lib", "/lib64", "--symlink", "/usr/lib", "/usr/lib64"));
  auto p = r.plan();
  ASSERT_TRUE(p);
  for (const char* d : {"/usr/lib", "/lib", "/lib64", "/usr/lib64"}) {
    EXPECT_FALSE(hasRun(p->options, {"--ro-bind", d, d})) << d;
  }
}

TEST(AppendLibraries, ResolverErrorIsReturned) {
  auto cache = dynlib::LoadCache();
  ASSERT_TRUE(cache);
  rivara r = builderWithUserNs();
  auto st = r.appendLibraries(*cache, {"/bin/true"}, {"libcloistra-no-such.so.9"}, "", nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("libcloistra-no-such.so.9"));
  // A failed resolution must leave the standard directories enabled; a caller that carries on
  // would otherwise have a container without libraries.
  EXPECT_TRUE(r.standardLibs);
}

TEST(Lookups, FirstUsableCandidate) {
  TempDir t;
  t.put("libz.so.1", "not an ELF file");
  t.put("sub/libzz.so.1", "not an ELF file");
  std::string want = findDistributionDependentLibs({}, "", "libz.so.1");
  // Expects a host with the multiarch layout, where /usr/lib64 holds no usable libz.so.1 and the
  // second search directory does.
  EXPECT_EQ(want, "/usr/lib/x86_64-linux-gnu/libz.so.1");
  // A non-ELF candidate first in line is passed over.
  EXPECT_EQ(findDistributionDependentLibs({t.path()}, "", "libz.so.1"), want);
  EXPECT_EQ(findDistributionDependentLibs({t.path()}, "sub", "libzz.so.1"), "");
  EXPECT_EQ(findDistributionDependentDir({t.path()}, "", "sub"), JoinPath(t.path(), "sub"));
  // An empty name must add no trailing slash. The candidates below the first two search
  // directories do not exist, so the match comes from /usr/lib, the last one.
  EXPECT_EQ(findDistributionDependentDir({}, "x86_64-linux-gnu", ""), "/usr/lib/x86_64-linux-gnu");
  EXPECT_EQ(findDistributionDependentDir({t.path()}, "sub", "libzz.so.1"), "");
  EXPECT_THAT(distributionDependentLibSearchPath(), ElementsAre("/usr/lib64", "/usr/lib/x86_64-linux-gnu", "/usr/lib"));
}

// The log lines `write` makes, without their timestamps.
std::vector<std::string> loggedLines(const std::function<void()>& write) {
  auto pipe = MakePipe();
  if (!pipe) return {};
  // The outputs belong to the whole process, so log lines from elsewhere during `write` would be
  // captured too. Nothing reads until `write` has returned, so its output must fit in the pipe's
  // buffer or it would block.
  log::SetOutputs({pipe->second.get()});
  write();
  // The log lets go of the descriptor before the next line closes it; a later message could
  // otherwise go to a closed or reused number.
  log::SetOutputs({});
  // Closes the write end, without which the read loop would wait forever instead of seeing the end
  // of the stream.
  pipe->second.reset();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe->first.get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  std::vector<std::string> lines;
  // Takes complete lines, so text after the last newline is dropped. Every line must start with
  // the timestamp of 20 characters: ten for the date, eight for the time and a space after each.
  for (size_t i = 0, j; (j = got.find('\n', i)) != std::string::npos; i = j + 1) {
    // Drop the timestamp ("YYYY/MM/DD HH:MM:SS ").
    lines.push_back(got.substr(i + 20, j - i - 20));
  }
  return lines;
}

TEST(ConsoleLogger, OneLogLinePerNonEmptyLine) {
  auto lines = loggedLines([] {
    consoleLogger l("vesk");
    // The result counts all input bytes, newlines and the empty line included. The unfinished "b"
    // is logged at once, so the "c" of the next call becomes a line of its own.
    EXPECT_EQ(l.Write("a\n\nb"), 4u);
    EXPECT_EQ(l.Write("c\n"), 2u);
    EXPECT_EQ(l.Write(""), 0u);
  });
  EXPECT_THAT(lines, ElementsAre("vesk: a", "vesk: b", "vesk: c"));
}

// A container's output is the contained program's to choose, and the log
// goes to the user's terminal too: control characters there would reach the
// terminal as commands (a title, colours, a line end that forges a line of
// the launcher's own). They come out as escapes; text, UTF-8 included, stays.
TEST(ConsoleLogger, ControlCharactersAreEscaped) {
  struct Case {
    const char* name;
    std::string_view out;
    std::string logged;
  };
  using namespace std::string_view_literals;
  // The literal with a zero byte needs the `sv` suffix, or the view would end after "a". The split
  // literal keeps "31" from being read as part of the hex escape. Bytes alone do not decide: c2 9b
  // encodes a control character and is escaped, while the 82 inside the euro sign's e2 82 ac
  // belongs to a printable character and stays.
  const Case cases[] = {
      {"escape sequence", "\x1b]0;owned\x07title\n", "vesk: \\x1b]0;owned\\x07title"},
      {"carriage return forging a line", "x\r2024/01/01 00:00:00 launch: Complete.\n",
       "vesk: x\\x0d2024/01/01 00:00:00 launch: Complete."},
      {"NUL and DEL", "a\0b\x7f\n"sv, "vesk: a\\x00b\\x7f"},
      {"C1 control in UTF-8", "\xc2\x9b" "31m\n", "vesk: \\xc2\\x9b31m"},
      {"tab and UTF-8 text stay", "\tgr\xc3\xbc\xc3\x9f \xe2\x82\xac\n", "vesk: \tgr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = loggedLines([&] {
      consoleLogger l("vesk");
      // The count refers to the bytes passed in, not to the longer escaped text, so a caller does
      // not mistake the difference for a partial write.
      EXPECT_EQ(l.Write(c.out), c.out.size());
    });
    // Matching a single element also shows that the carriage return did not start a second log
    // line.
    EXPECT_THAT(lines, ElementsAre(c.logged));
  }
}

}  // namespace
}  // namespace cloistra::sandbox
