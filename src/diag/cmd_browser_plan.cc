// browser-plan: the command line and option block RunVeskBrowser would
// hand to bwrap for the installed bundle, one element per line.
#include <cstdio>

#include "containers/browser.h"
#include "core/log.h"
#include "diag/browser_common.h"
#include "diag/diag.h"

namespace cloistra::diag {
namespace {

int cmdBrowserPlan(const std::vector<std::string>& args) {
  log::SetOutputs({2});
  // The surrogate is started as for a launch, so the plan holds its socket;
  // it is closed again when the launch is dropped.
  auto p = prepareBrowser(args, false, "cloistra-diag browser-plan [--socks PATH] [--control PATH]");
  if (!p) return p.error();
  auto plan = p->launch.r.plan();
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().What().c_str());
    return 1;
  }
  std::printf("command:\n");
  for (const std::string& s : plan->argv) std::printf("%s\n", s.c_str());
  std::printf("options:\n");
  for (const std::string& s : plan->options) std::printf("%s\n", s.c_str());
  return 0;
}

const Registration reg("browser-plan",
                       "browser-plan [--socks PATH] [--control PATH]\n"
                       "                      print the bwrap command line and option block of the browser's container",
                       cmdBrowserPlan);

}  // namespace
}  // namespace cloistra::diag
