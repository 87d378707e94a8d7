// Sound passthrough as options of the builder: which socket, cookie and
// libraries end up in the rendered plan, and the refusals.
#include "sandbox/audio.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/fsutil.h"
#include "dynlib/testelf.h"

namespace cloistra::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The fixture saves and clears these, and the table-driven tests clear them again before each
// case, so neither the developer's session nor an earlier case decides the outcome.
const char* const kPulseVars[] = {"PULSE_SERVER", "PULSE_COOKIE", "XDG_RUNTIME_DIR",
                                  "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "HOME"};

// A builder as a container with a user namespace has it.
rivara containerBuilder() {
  // Default host facts are enough because these tests render plans and never call run(). The
  // runtime directory is set by hand, since the constructor picks this path only when the facts
  // report user namespaces.
  rivara r{hostFacts{}};
  r.runtimeDir = "/run/user/1000";
  // plan() refuses a command that does not start with '/', so even a builder that is never run
  // needs one.
  r.cmd = "/bin/true";
  return r;
}

// A scratch tree with a listening socket at run/pulse/native, and the
// sound-related environment cleared; both restored afterwards.
class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kPulseVars) {
      // Only variables that were set get an entry, which lets TearDown tell "was empty" (set again
      // to empty) from "was unset" (removed).
      if (const char* old = std::getenv(v)) saved[v] = old;
      ::unsetenv(v);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "audio-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs the writable tmpl; root then
    // takes a copy of the finished name.
    root = ::mkdtemp(tmpl.data());
    socket = JoinPath(root, "run/pulse/native");
    std::filesystem::create_directories(JoinPath(root, "run/pulse"));
    listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    // bind() is what creates the socket file, so the directory above it has to exist by now.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << socket;
  }
  void TearDown() override {
    std::filesystem::remove_all(root);
    for (const char* v : kPulseVars) {
      if (saved.contains(v)) ::setenv(v, saved[v].c_str(), 1);
      else ::unsetenv(v);
    }
  }

  // Writes a file below the scratch tree, creating its parents and replacing earlier content, and
  // returns its absolute path. The temporary stream closes at the end of its statement, so the
  // data is on file when the path is returned.
  std::string put(const std::string& rel, const std::string& data) {
    std::string p = JoinPath(root, rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << data;
    return p;
  }

  // The builder's own options of the rendered plan (after --info-fd N) up
  // to the files every container gets, and the contents of its files.
  static std::pair<Strings, Strings> rendered(const rivara& b) {
    auto p = b.plan();
    EXPECT_TRUE(p) << p.error().What();
    // EXPECT_TRUE reports a failed plan but does not stop, so this return keeps the code below
    // from using a plan that is not there.
    if (!p) return {};
    auto start = std::find(p->options.begin(), p->options.end(), "--info-fd");
    auto end = std::find(p->options.begin(), p->options.end(), "/etc/passwd");
    // The options end in "--info-fd", N, the builder's own, "--file", M, "/etc/passwd" and so on.
    // Adding 2 skips the flag and its number; taking 2 off the position of "/etc/passwd" drops the
    // "--file" and M before it.
    Strings own(start + 2, end - 2);
    // The last two contents are passwd and group, which plan() adds after the caller's files. A
    // builder with fakeDbus set would have a third, the machine identity, and this cut would be
    // wrong for it.
    Strings files(p->fileData.begin(), p->fileData.end() - 2);
    return {own, files};
  }

  std::map<std::string, std::string> saved;
  std::string root, socket;
  UniqueFd listener;
  rivara builder = containerBuilder();
};

TEST_F(Audio, RefusalsNameTheMissingPiece) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // "@" stands for the scratch tree
    const char* error;
  } cases[] = {
      {"tcp server", {{"PULSE_SERVER", "tcp:localhost:4713"}}, "sandbox: non-local PulseAudio not supported"},
      {"no runtime directory", {}, "rivara: BUG: Couldn't determine XDG_RUNTIME_DIR"},
      {"empty runtime directory", {{"XDG_RUNTIME_DIR", ""}}, "rivara: BUG: Couldn't determine XDG_RUNTIME_DIR"},
      {"no socket", {{"PULSE_SERVER", "unix:@/nothing/native"}}, "sandbox: no PulseAudio socket"},
      {"no socket below runtime", {{"XDG_RUNTIME_DIR", "@/nothing"}}, "sandbox: no PulseAudio socket"},
      {"regular file", {{"PULSE_SERVER", "unix:@/plain"}}, "sandbox: PulseAudio socket isn't an AF_LOCAL socket"},
      {"directory", {{"PULSE_SERVER", "unix:@/run"}}, "sandbox: PulseAudio socket isn't an AF_LOCAL socket"},
      {"cookie a device",
       {{"XDG_RUNTIME_DIR", "@/run"}, {"PULSE_COOKIE", "/dev/zero"}},
       "/dev/zero: not a regular file"},
      {"cookie too large",
       {{"XDG_RUNTIME_DIR", "@/run"}, {"PULSE_COOKIE", "@/big"}},
       "@/big: larger than 65536 bytes"},
  };
  put("plain", "not a socket");
  // One byte over the limit of 65536 that the expected message names.
  put("big", std::string(65537, 'c'));
  for (const auto& c : cases) {
    for (const char* v : kPulseVars) ::unsetenv(v);
    // Taken by value on purpose: the '@' is replaced in the copy, and the table stays as written.
    // One replacement is enough here, as no value in this table holds two.
    for (auto [k, v] : c.env) {
      if (auto at = v.find('@'); at != std::string::npos) v.replace(at, 1, root);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    rivara r = containerBuilder();
    auto st = enablePulseAudio(r);
    ASSERT_FALSE(st) << c.name;
    std::string want = c.error;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, root);
    EXPECT_EQ(st.error().What(), want) << c.name;
    // A refusal must leave the builder as it was. Comparing with a fresh one shows that no option
    // or file was added, and rendered() would also report an error recorded in the builder,
    // because plan() returns it.
    EXPECT_EQ(rendered(r), rendered(containerBuilder())) << c.name;
  }
}

TEST_F(Audio, TheSocketCookieAndSettingsArePassedIn) {
  ::setenv("XDG_RUNTIME_DIR", JoinPath(root, "run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", JoinPath(root, "conf").c_str(), 1);
  // The length is given because the content holds a zero byte, which would end a plain C string: 3
  // bytes and the 6 of "cookie" make 9. The literal is split because 'c' is a hex digit and would
  // otherwise be read as part of the \xff escape.
  put("conf/pulse/cookie", std::string("\x01\x00\xff" "cookie", 9));
  ASSERT_TRUE(enablePulseAudio(builder));
  auto [own, files] = rendered(builder);
  // Descriptor 3 carries the option block, so files are numbered from 4 in the order they were
  // added: client.conf is 4 and the cookie 5. The order of the options is checked too.
  EXPECT_THAT(own, ElementsAre("--bind", socket, "/run/user/1000/pulse/native",                       //
                               "--setenv", "PULSE_SERVER", "unix:/run/user/1000/pulse/native",        //
                               "--setenv", "PULSE_CLIENTCONFIG", "/run/user/1000/pulse/client.conf",  //
                               "--file", "4", "/run/user/1000/pulse/client.conf",                     //
                               "--file", "5", "/run/user/1000/pulse/cookie",                          //
                               "--setenv", "PULSE_COOKIE", "/run/user/1000/pulse/cookie"));
  EXPECT_THAT(files, ElementsAre("enable-shm=no", std::string("\x01\x00\xff" "cookie", 9)));
}

// A relative socket path is the launcher's working directory's, as it is
// for the host's own clients; the container gets that socket, and the launch
// goes on (a builder refusing the path would fail the whole container).
TEST_F(Audio, ARelativeSocketPathIsTheWorkingDirectorys) {
  struct Case {
    const char* name;
    const char* var;
    const char* value;
  } cases[] = {
      {"server named relative", "PULSE_SERVER", "unix:run/pulse/native"},
      {"runtime directory relative", "XDG_RUNTIME_DIR", "run"},
  };
  // The working directory belongs to the whole process, so the destructor puts it back even when
  // an ASSERT returns early, and before TearDown removes the tree. The member initialiser records
  // the old directory before the constructor body changes it.
  struct InDir {
    std::filesystem::path was = std::filesystem::current_path();
    explicit InDir(const std::string& d) { std::filesystem::current_path(d); }
    ~InDir() { std::filesystem::current_path(was); }
  } inRoot(root);
  // Gives the cookie search something to find, so that only the socket path is on trial.
  put("conf/pulse/cookie", "cookie");
  for (const auto& c : cases) {
    for (const char* v : kPulseVars) ::unsetenv(v);
    ::setenv("XDG_CONFIG_HOME", JoinPath(root, "conf").c_str(), 1);
    ::setenv(c.var, c.value, 1);
    rivara r = containerBuilder();
    auto st = enablePulseAudio(r);
    ASSERT_TRUE(st) << c.name << ": " << st.error().What();
    // Checked apart from the returned status: bind() does not return an error for a relative path
    // but records it in the builder, where it would surface only in plan().
    EXPECT_TRUE(r.err()) << c.name << ": " << r.err().error().What();
    auto own = rendered(r).first;
    // The next line copies three elements, so a shorter list has to stop the test here.
    ASSERT_GE(own.size(), 3u) << c.name;
    EXPECT_THAT(Strings(own.begin(), own.begin() + 3), ElementsAre("--bind", socket, "/run/user/1000/pulse/native"))
        << c.name;
  }
}

TEST_F(Audio, TheCookieIsTakenWhereClientsLookFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Strings cookies;                   // files created below the scratch tree
    std::string want;  // the cookie taken, or the one whose reading fails
    // When set, `want` is looked for in the error text instead of being compared with the cookie's
    // content.
    bool fails = false;
  } cases[] = {
      {"named by the variable",
       {{"PULSE_COOKIE", "@/mine"}, {"XDG_CONFIG_HOME", "@/conf"}},
       {"mine", "conf/pulse/cookie"},
       "@/mine"},
      {"configuration home before the system directories",
       {{"XDG_CONFIG_HOME", "@/conf"}, {"XDG_CONFIG_DIRS", "@/sys1:@/sys2"}},
       {"conf/pulse/cookie", "sys1/pulse/cookie"},
       "@/conf/pulse/cookie"},
      {"the first system directory holding one",
       {{"XDG_CONFIG_HOME", "@/conf"}, {"XDG_CONFIG_DIRS", "@/sys1:@/sys2"}},
       {"sys2/pulse/cookie"},
       "@/sys2/pulse/cookie"},
      {"home's .config without XDG_CONFIG_HOME",
       {{"HOME", "@/home"}, {"XDG_CONFIG_DIRS", "@/sys1"}},
       {"home/.config/pulse/cookie", "sys1/pulse/cookie"},
       "@/home/.config/pulse/cookie"},
      {"an empty variable counts as unset",
       {{"PULSE_COOKIE", ""}, {"XDG_CONFIG_HOME", "@/conf"}},
       {"conf/pulse/cookie"},
       "@/conf/pulse/cookie"},
      {"none anywhere fails on the configuration home's",
       {{"XDG_CONFIG_HOME", "@/conf"}, {"XDG_CONFIG_DIRS", "@/sys1"}},
       {},
       "@/conf/pulse/cookie",
       true},
      {"a named file that is missing fails", {{"PULSE_COOKIE", "@/missing"}}, {}, "@/missing", true},
  };
  for (const auto& c : cases) {
    for (const char* v : kPulseVars) ::unsetenv(v);
    // Cookies of the previous case must go, or a later one could find a file it did not create.
    // The run directory stays, since it holds the socket that every case uses.
    std::filesystem::remove_all(root + "/conf");
    for (const char* d : {"/sys1", "/sys2", "/home", "/mine"}) std::filesystem::remove_all(root + d);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (auto [k, v] : c.env) {
      // A loop, because a directory list such as "@/sys1:@/sys2" holds two marks.
      for (size_t at; (at = v.find('@')) != std::string::npos;) v.replace(at, 1, root);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    // Each cookie's content is its own path, so the one taken is known.
    for (const auto& rel : c.cookies) put(rel, JoinPath(root, rel));
    rivara r = containerBuilder();
    auto st = enablePulseAudio(r);
    std::string want = c.want;
    want.replace(0, 1, root);
    if (c.fails) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().What(), HasSubstr(want)) << c.name;
      // The socket was valid in these cases, so this also shows that a cookie failure leaves no
      // socket bind behind in the builder.
      EXPECT_EQ(rendered(r), rendered(containerBuilder())) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().What();
    // The first file is the client configuration; the second is the cookie, whose content names
    // the path it was read from.
    EXPECT_THAT(rendered(r).second, ElementsAre("enable-shm=no", want)) << c.name;
  }
}

TEST_F(Audio, OnlyClientLibrariesOfTheRightClassAreBound) {
  // A library directory as a distribution lays it out, with the server's
  // core library and a 32-bit file beside the client's.
  std::string elf64 = dynlib::testing::MakeElf({}).bytes;
  std::string elf32 = dynlib::testing::MakeElf({}, ELFCLASS32).bytes;
  std::string lib = JoinPath(root, "lib");
  // Right class but the server's, so it must be left out by name. The two entries after the
  // client's library must be left out for their class and for not being a library.
  put("lib/pulseaudio/libpulsecore-9.0.so", elf64);
  put("lib/pulseaudio/libpulsecommon-9.0.so", elf64);
  put("lib/pulseaudio/libfoo.so", elf32);
  put("lib/pulseaudio/notes.txt", "not a library");
  std::string libpulse = put("lib/libpulse.so.0", elf64);
  // A cache built from one entry keeps the host's own library cache out of the test. The lookup
  // below confirms the entry is usable before anything relies on it.
  dynlib::Cache cache = dynlib::Cache::FromEntries(
      {{.key = "libpulse.so.0", .value = libpulse, .flags = dynlib::kRequiredCacheFlags}}, 0);
  ASSERT_EQ(cache.GetLibraryPath("libpulse.so.0"), libpulse);

  auto libs = appendRestrictedPulseAudioFrom(builder, cache, {lib});
  ASSERT_TRUE(libs) << libs.error().What();
  // libpulse.so.0 is listed by name, yet the options checked below bind only the library from the
  // pulseaudio directory.
  EXPECT_THAT(libs->names, ElementsAre("libpulse.so.0", "libpulsecommon-9.0.so"));
  EXPECT_EQ(libs->hostSearchPath, ":" + lib + "/pulseaudio");
  EXPECT_EQ(libs->containerSearchPath, ":/usr/lib/pulseaudio");
  auto [own, files] = rendered(builder);
  EXPECT_THAT(own, ElementsAre("--dir", "/usr/lib/pulseaudio",  //
                               "--ro-bind", lib + "/pulseaudio/libpulsecommon-9.0.so",
                               "/usr/lib/pulseaudio/libpulsecommon-9.0.so"));

  // Without libpulse in the cache the directory alone is not enough.
  rivara r = containerBuilder();
  auto none = appendRestrictedPulseAudioFrom(r, dynlib::Cache::FromEntries({}, 0), {lib});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "failed to find PulseAudio libraries");
  // The refusal must not leave the "--dir" of a half-finished attempt in the plan.
  EXPECT_EQ(rendered(r), rendered(containerBuilder()));
}

}  // namespace
}  // namespace cloistra::sandbox
