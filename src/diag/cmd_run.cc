/*
 * Runs one program in a container set up from the command line. Options before "--" fill in a
 * rivara description, then the program's libraries, its binary and an optional seccomp filter are
 * added and the container is started. Output from both streams passes through a logging sink,
 * which also tells the command when it may exit.
 */
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "containers/containers.h"
#include "core/chan.h"
#include "core/log.h"
#include "diag/diag.h"
#include "dynlib/dynlib.h"
#include "sandbox/rivara.h"
#include "sandbox/seccomp.h"

namespace cloistra::diag {
namespace {

// Passes lines to a consoleLogger and says when the output has ended, so
// that the last lines are out before the command exits.
class DrainedLogger final : public sandbox::OutputSink {
 public:
  explicit DrainedLogger(std::string prefix) : log_(std::move(prefix)) {}
  size_t Write(std::string_view b) override { return log_.Write(b); }
  // Closing the channel wakes the receiver in runContainer without a value being sent.
  void Ended() override { done.Close(); }
  Chan<int> done{0};

 private:
  sandbox::consoleLogger log_;
};

int usage() {
  std::fprintf(stderr,
               "usage: cloistra-diag run [--profile browser|vesk|vesk-bridges|none] [--net] [--ro-bind SRC DST]... "
               "[--bind SRC DST]... -- PROGRAM [ARG]...\n");
  return 2;
}

// Errors in the setup come back as a Status. The program's own exit status is dropped, so success
// means it was started and waited for.
Status runContainer(const std::vector<std::string>& args) {
  auto r = TRY(sandbox::newRivara());
  std::string profile = "none";
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    if (a == "--profile" && i + 1 < args.size()) {
      profile = args[++i];
    } else if (a == "--net") {
      // The container has its own network unless this flag is given.
      r.unshare.net = false;
    } else if ((a == "--ro-bind" || a == "--bind") && i + 2 < args.size()) {
      if (a == "--bind") {
        r.bind(args[i + 1], args[i + 2]);
      } else {
        r.roBind(args[i + 1], args[i + 2]);
      }
      // Skips SRC and DST; the loop's own increment skips the option.
      i += 2;
    } else {
      return Fail(Errorf("unknown option {}", a));
    }
  }
  // Covers "--" in last place, and also a "--" taken as an option's value: in "--profile --" the
  // loop runs to the end.
  if (i + 1 >= args.size()) return Fail(Error("missing -- PROGRAM"));
  // Two paths are kept: the absolute name as the user gave it and, below, the file it resolves to
  // through symlinks.
  std::string program = std::filesystem::absolute(args[i + 1]).lexically_normal().string();
  char real[PATH_MAX];
  if (::realpath(program.c_str(), real) == nullptr) return Fail(ErrnoError(program));

  if (profile != "none") {
    auto names = sandbox::ProfilePolicies(profile);
    if (names.empty()) return Fail(Errorf("unknown profile {}", profile));
    // The names are captured by value because the function is called after this block has ended.
    r.seccompFn = [names](int fd) { return sandbox::installSeccomp(fd, names); };
  }
  auto cache = TRY(dynlib::LoadCache());
  TRY(r.appendLibraries(cache, {real}, {}, "", nullptr));
  // The resolved file appears under the user's name for it, which is the path that is run.
  r.roBind(real, program);
  auto sink = std::make_shared<DrainedLogger>(std::filesystem::path(program).filename().string());
  // One sink serves both streams, so there is a single end of output to wait for.
  r.stdoutSink = r.stderrSink = sink;
  r.cmd = program;
  // i is at "--" and i + 1 is the program. For "--net -- ls -l", i is 1 and the arguments start at
  // index 3.
  r.cmdArgs.assign(args.begin() + long(i) + 2, args.end());
  auto proc = TRY(containers::Start(r));
  (void)proc->Wait();
  // The process can be gone before its last lines are logged; five seconds bounds the wait.
  sink->done.RecvFor(std::chrono::seconds(5));
  return {};
}

int cmdRun(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--") == args.end()) return usage();
  log::SetOutputs({1});
  auto st = runContainer(args);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().What().c_str());
    return 1;
  }
  return 0;
}

const Registration reg("run", "run [--profile P] [--net] [--ro-bind S D]... [--bind S D]... -- PROGRAM [ARG]...\n"
                       "                      run PROGRAM in a container with its libraries and filter P",
                       cmdRun);

}  // namespace
}  // namespace cloistra::diag
