// The launcher as a new user meets it: a fresh HOME, the real executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "core/child_testing.h"
#include "core/fsutil.h"

namespace cloistra {
namespace {

// Runs the built launcher as a child process in a throwaway home directory and checks its exit
// code, its two output streams and the files it leaves behind. The fixture makes a new directory
// tree for each test and deletes it afterwards; run starts the launcher with a small environment
// built from scratch and hands back a RunResult. Successive runs within one test share state only
// through that tree, so the order of calls matters. The root fixture skips under the opposite
// condition to its base, so a given user exercises one group or the other.
struct RunResult {
  // The exit code, or 128 plus the signal number when a signal ended the launcher.
  int status = -1;
  std::string out, err;
};

// Reads until end of file, which a pipe reports only once every write end is closed; run therefore
// closes its own copies before calling this.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

class Launcher : public ::testing::Test {
 protected:
  // The directory is made before the skip because TearDown also runs for a skipped test and
  // removes home.
  void SetUp() override {
    prepare();
    // Root is refused at once (LauncherAsRoot); the launcher's behaviour is
    // that of the _as_user run.
    if (::geteuid() == 0) GTEST_SKIP() << "cloistra refuses to run as root";
  }
  // A failed ASSERT returns only from this helper, but the fatal failure it records keeps the test
  // body from running.
  void prepare() {
    char tmpl[] = "/tmp/cloistra-cli-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    runtime = home + "/run";
    ASSERT_TRUE(MkdirAll(runtime, 0700));
    // Only the path is set. Neither .config nor .local is created here, so tests can tell what the
    // launcher itself made.
    cfgFile = home + "/.config/cloistra/cloistra.json";
  }
  void TearDown() override { std::system(("rm -rf " + home).c_str()); }

  // Blocks until the launcher has ended. Each entry of extraEnv is NAME=value and replaces a
  // default of the same name.
  RunResult run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The console front end unless a test asks otherwise: these runs have no display.
      std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin",
                                      "CLOISTRA_FRONTEND=console"};
      for (const auto& e : extraEnv) {
        // The key keeps its equals sign, so only the exact name matches. For "CLOISTRA_FRONTEND="
        // the default "CLOISTRA_FRONTEND=console" is erased and the bare entry added: the variable
        // is then set but empty, not absent.
        std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& x) { return x.starts_with(key); });
        env.push_back(e);
      }
      // These arrays point into the strings of env and args, so both vectors must have their final
      // contents before the pointers are taken; the program name is inserted into args first for
      // that reason.
      std::vector<char*> envp, argv;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      args.insert(args.begin(), CLOISTRA_BIN);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // A launcher that hangs ends as killed by SIGALRM instead of holding the test.
      alarm(30);
      // The environment is replaced as a whole, so a DISPLAY set for the test program does not
      // reach the launcher. The pending alarm survives the exec.
      execve(CLOISTRA_BIN, argv.data(), envp.data());
      // A failed exec shows up as status 127; _exit keeps the forked copy from running the test
      // program's exit handlers.
      _exit(127);
    }
    // While the parent held these write ends, readAll would never see end of file.
    close(out[1]);
    close(err[1]);
    RunResult r;
    r.out = readAll(out[0]);
    r.err = readAll(err[0]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // An exit with 255 stays 255, while a launcher ended by SIGALRM (14) gives 142, which no test
    // here expects.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

  std::string home, runtime, cfgFile;
};

// Compared byte for byte, down to the blank line at the end, so a change to the launcher's usage
// text has to be repeated here.
const char* const kUsage =
    "Usage: cloistra [OPTION]... [COMMAND]\n"
    "\n Options:\n\n"
    "  -advanced\n    \tShow advanced config options.\n"
    "  -debug\n    \tEnable debug logging.\n"
    "  -h\tPrint usage and esit.\n"
    "  -l string\n    \tSpecify a log file.\n"
    "  -q\tSuppress logging to console.\n"
    "  -version\n    \tPrint the version and exit.\n"
    "\n"
    "\n Commands:\n\n"
    "   install\tForce (re)installation.\n"
    "   config\tForce (re)configuration.\n"
    "\n";

class LauncherAsRoot : public Launcher {
 protected:
  // Calls prepare rather than the base SetUp, which would skip the test for root.
  void SetUp() override {
    prepare();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(LauncherAsRoot, RefusesToStartAndTouchesNothing) {
  // Even -version is refused, so the check for root has to come before any option is acted on.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-version"}, {"install"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cloistra must not be run as root"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(FileExists(home + "/.config"));
  EXPECT_FALSE(FileExists(home + "/.local"));
  EXPECT_FALSE(FileExists(runtime + "/cloistra"));
}

TEST_F(Launcher, VersionPrintsOneLineAndTouchesNothing) {
  auto r = run({"-version"});
  EXPECT_EQ(r.status, 0);
  // regex_match has to cover the whole output, so an extra line before or after the version fails
  // the test.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(cloistra 0\.0\.16 \([0-9a-f]{12}\)\n)"))) << r.out;
  EXPECT_FALSE(FileExists(home + "/.config")) << "no directory for a version query";
  EXPECT_FALSE(FileExists(home + "/.local"));
  EXPECT_FALSE(FileExists(runtime + "/cloistra"));
}

TEST_F(Launcher, UsageAndComplaints) {
  // An empty complaint means the usage text stands alone, as for a request for help or an unknown
  // command word. An unknown option is reported with a single dash even when given with two.
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"launch"}, ""},
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-q=maybe"}, "invalid boolean value \"maybe\" for -q: parse error\n"},
      {{"-l"}, "flag needs an argument: -l\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Asking for help ends with 255 too, just like a mistake.
    EXPECT_EQ(r.status, 255) << c.args[0];
    EXPECT_EQ(r.err, c.complaint + kUsage) << c.args[0];
  }
}

TEST_F(Launcher, FirstRunsCreateDirectoriesAndTheConfiguration) {
  // The odd capitals check that command words are accepted in any case, and that both can be given
  // in one run.
  auto r = run({"CONFIG", "Install"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* d : {"/.config/cloistra", "/.local/share/cloistra", "/run/cloistra"}) {
    struct stat st;
    ASSERT_EQ(stat((home + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  struct stat st;
  ASSERT_EQ(stat(cfgFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compared as one string, which fixes key order, spacing and defaults. lastVersion is still
  // empty after this run; the next one fills it in.
  EXPECT_EQ(ReadFile(cfgFile).value(),
            R"({"channel":"release","locale":"en-US","lastUpdateCheck":0,"forceUpdate":false,"skipPartialUpdate":false,)"
            R"("vesk":{"useProxy":false,"proxyType":"","proxyAddress":"","proxyPort":"","proxyUsername":"","proxyPassword":"",)"
            R"("useBridges":false,"internalBridgeType":"","internalBridgeSeed":0,"useCustomBridges":false,"customBridges":""},)"
            R"("sandbox":{"display":"","enablePulseAudio":false,"enableAVCodec":false,"enableCircuitDisplay":false,)"
            R"("enableAmnesiacProfileDirectory":false,"desktopDir":"","downloadsDir":""},"firstLaunch":false,"lastVersion":""})");
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ui: would show the install dialog)")))
      << r.out;

  r = run({"-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << "-q without -l discards the log";
  std::string second = ReadFile(cfgFile).value();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(second, m, std::regex(R"re("lastVersion":"(0\.0\.16-[0-9a-f]{12})")re"))) << second;

  // Replacing the file would change its inode and rewriting it in place its modification time, so
  // both are compared around a third run.
  ASSERT_EQ(stat(cfgFile.c_str(), &st), 0);
  r = run({"-q"});
  struct stat after;
  ASSERT_EQ(stat(cfgFile.c_str(), &after), 0);
  EXPECT_EQ(st.st_ino, after.st_ino) << "the same build leaves the file alone";
  EXPECT_EQ(st.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(cfgFile).value(), second);
}

TEST_F(Launcher, LogFileAndUnwritableLog) {
  std::string log = home + "/launcher.log";
  // Given together with -l, -q still lets the log reach the file.
  auto r = run({"-l", log, "-q"});
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(log).value().find("ui: would show the install dialog"), std::string::npos);

  // A log file that cannot be opened is reported but does not stop the launcher, hence status 0.
  r = run({"-l", "/nonexistent/dir/x.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Failed to open log file '/nonexistent/dir/x.log': open /nonexistent/dir/x.log: "))
      << r.out;
  EXPECT_NE(r.out.find("ui: would show the install dialog"), std::string::npos) << "standard output still logs";
}

TEST_F(Launcher, BadConfigurationStopsStartUpAndIsKept) {
  ASSERT_TRUE(MkdirAll(home + "/.config/cloistra", 0700));
  // Broken syntax, a string where a boolean belongs, and a number beyond the range of a double,
  // the last under a key the configuration does not use.
  for (const char* content : {"{not json", R"({"vesk":{"useBridges":"yes"}})", R"({"a":1e999})"}) {
    ASSERT_TRUE(WriteFileAtomic(cfgFile, content, 0600));
    auto r = run({});
    EXPECT_EQ(r.status, 1) << content;
    EXPECT_NE(r.err.find("failed to initialize user interface: "), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(cfgFile).value(), content);
  }
}

TEST_F(Launcher, ConfigurationThatIsAFifoIsRefusedAtOnce) {
  ASSERT_TRUE(MkdirAll(home + "/.config/cloistra", 0700));
  ASSERT_EQ(mkfifo(cfgFile.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears; a launcher that did so
  // would hang until the alarm and return 142 instead of 1.
  auto r = run({});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("failed to initialize user interface: " + cfgFile + ": not a regular file"), std::string::npos)
      << r.err;
}

TEST_F(Launcher, StaleTemporariesOfAKilledRunAreRemoved) {
  // What a run killed while saving leaves beside the two files, and names
  // that only look alike.
  const std::string cfgDir = home + "/.config/cloistra", dataDir = home + "/.local/share/cloistra";
  ASSERT_TRUE(MkdirAll(cfgDir, 0700));
  ASSERT_TRUE(MkdirAll(dataDir, 0700));
  // A leftover is removed only if it has the saved file's own name, in that file's own directory,
  // followed by ".tmp-" and six characters. "longer1" has seven, so it stays.
  struct Case {
    std::string path;
    bool stays;
  } cases[] = {
      {cfgDir + "/cloistra.json.tmp-Ab12Cd", false},
      {dataDir + "/manifest.json.tmp-x9Y8z7", false},
      {cfgDir + "/cloistra.json.tmp-longer1", true},
      {cfgDir + "/notes.tmp-Ab12Cd", true},
      {dataDir + "/cloistra.json.tmp-Ab12Cd", true},
  };
  for (const Case& c : cases) ASSERT_TRUE(WriteFileAtomic(c.path, "{\"channel\":", 0600));
  auto r = run({"-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.path), c.stays) << c.path;
  EXPECT_TRUE(FileExists(cfgFile));
}

TEST_F(Launcher, EnvironmentErrors) {
  // The first case sets the variable to an empty value, which must count as not set.
  struct Case {
    std::vector<std::string> env;
    const char* error;
  } cases[] = {
      {{"XDG_RUNTIME_DIR="}, "failed to initialize user interface: no `XDG_RUNTIME_DIR` set in the enviornment"},
      {{"VESK_CONTROL_PORT=tcp://10.0.0.1:9051"}, "failed to initialize user interface: non-loopback control port: 10.0.0.1"},
      {{"VESK_CONTROL_PORT=tcp://127.0.0.1"}, "failed to initialize user interface: invalid control port: tcp uri is missing a port"},
  };
  for (const auto& c : cases) {
    auto r = run({}, c.env);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// The graphical front end is the default and is never swapped for the
// console one behind the user's back: without a display the launcher says so
// and stops, while the runs that only print need no display at all.
TEST_F(Launcher, WithoutADisplayTheGraphicalFrontEndRefusesToStart) {
  // An empty front end variable selects the graphical one. The first case has no DISPLAY at all,
  // the second names a display that cannot be opened.
  struct Case {
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"CLOISTRA_FRONTEND="}, "failed to initialize user interface: cannot open display: DISPLAY is not set\n"},
      {{"CLOISTRA_FRONTEND=gtk", "DISPLAY=:77"}, "failed to initialize user interface: cannot open display \":77\"\n"},
      {{"CLOISTRA_FRONTEND=kde"}, "failed to initialize user interface: unknown front end \"kde\" in CLOISTRA_FRONTEND\n"},
  };
  for (const auto& c : cases) {
    auto r = run({}, c.env);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    EXPECT_EQ(r.out, "");
    // A normal run leaves this lock file behind, so its absence shows that start-up stopped before
    // reaching it.
    EXPECT_FALSE(FileExists(runtime + "/cloistra/lock")) << "nothing was started";
  }
  auto v = run({"-version"}, {"CLOISTRA_FRONTEND="});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("cloistra 0.0.16 (")) << v.out;
  for (const char* arg : {"-h", "launch", "--nope"}) {
    auto h = run({arg}, {"CLOISTRA_FRONTEND="});
    EXPECT_EQ(h.status, 255) << arg;
    EXPECT_TRUE(h.err.ends_with(kUsage)) << arg << ": " << h.err;
  }
}

TEST_F(Launcher, SecondInstanceIsRefusedUntilTheHolderDies) {
  // This run creates the lock file, which remains after it exits; the flock on it, not its
  // presence, marks a running instance.
  ASSERT_EQ(run({"-q"}).status, 0);
  std::string lock = runtime + "/cloistra/lock";
  ASSERT_TRUE(FileExists(lock));
  testutil::ForkedHolder holder([&] {
    // The descriptor is left open on purpose: the lock lasts as long as the holder process keeps
    // it, and the kernel drops it when that process dies.
    int fd = open(lock.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(holder.Held());
  auto r = run({});
  // A refused second instance also exits with 0, so only the message tells the two outcomes apart.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("fatal error in the user interface: `cloistra` is already running"), std::string::npos)
      << r.out << r.err;
  holder.Kill();
  r = run({});
  EXPECT_EQ(r.out.find("already running"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cloistra
