// browser: the browser's container against the surrogates of a running
// `daemon` or `attach`, with its own X11 surrogate; waits for the browser
// and prints how it ended.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "containers/browser.h"
#include "core/chan.h"
#include "core/log.h"
#include "diag/browser_common.h"
#include "diag/diag.h"

namespace cloistra::diag {
namespace {

// Passes the container's lines on to the log and says when they have all
// arrived, so that the last ones are out before the command exits.
class DrainedLogger final : public sandbox::OutputSink {
 public:
  size_t Write(std::string_view b) override { return log_.Write(b); }
  void Ended() override { done.Close(); }
  Chan<int> done{0};

 private:
  sandbox::consoleLogger log_{"firefox"};
};

int cmdBrowser(const std::vector<std::string>& args) {
  log::SetOutputs({2});
  BlockStopSignals();
  auto p = prepareBrowser(args, true, "cloistra-diag browser [--socks PATH] [--control PATH] [-- PROGRAM [ARG]...]");
  if (!p) return p.error();
  const browserArgs& a = p->args;
  containers::browserLaunch& launch = p->launch;
  auto sink = std::make_shared<DrainedLogger>();
  launch.r.stdoutSink = launch.r.stderrSink = sink;
  if (!a.program.empty()) {
    // A probe in the browser's place: the same container, environment and
    // filter; its libraries are among the browser's.
    std::string program = std::filesystem::absolute(a.program[0]).lexically_normal().string();
    launch.r.roBind(program, program);
    launch.r.cmd = program;
    launch.r.cmdArgs.assign(a.program.begin() + 1, a.program.end());
  }
  auto proc = containers::startVeskBrowser(std::move(launch));
  if (!proc) {
    std::fprintf(stderr, "%s\n", proc.error().What().c_str());
    return 1;
  }
  std::printf("browser: started\n");
  std::fflush(stdout);
  // A stop signal ends the browser; its end ends the wait.
  std::thread([p = *proc] {
    WaitForStopSignal();
    p->Kill();
  }).detach();
  (void)(*proc)->Wait();
  sink->done.RecvFor(std::chrono::seconds(5));
  auto st = (*proc)->WaitStatus();
  if (!st) {
    std::printf("browser: killed\n");
    return 1;
  }
  if (WIFEXITED(*st)) {
    std::printf("browser: exit status %d\n", WEXITSTATUS(*st));
    return WEXITSTATUS(*st) == 0 ? 0 : 1;
  }
  std::printf("browser: killed by signal %d\n", WTERMSIG(*st));
  return 1;
}

const Registration reg("browser",
                       "browser [--socks PATH] [--control PATH] [-- PROGRAM [ARG]...]\n"
                       "                      run the browser's container against a running daemon or attach, "
                       "wait for it, print its exit status",
                       cmdBrowser);

}  // namespace
}  // namespace cloistra::diag
