/*
 * Probes the host, prints the findings and turns them into an exit status. The user's
 * configuration supplies the probe options when it loads; otherwise the data directory is worked
 * out from the environment and the check goes on.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "diag/diag.h"
#include "doctor/doctor.h"

namespace cloistra::diag {
namespace {

int cmdDoctor(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag doctor\n");
    return 2;
  }
  doctor::ProbeOptions opts;
  // The user's own settings say whether audio matters and where the bundle
  // goes; without a usable configuration the defaults are checked.
  if (auto cfg = config::New(""); cfg) {
    opts.audioEnabled = (*cfg)->Sandbox.EnablePulseAudio;
    opts.dataDir = (*cfg)->UserDataDir;
  } else {
    std::fprintf(stderr, "configuration: %s (checking the defaults)\n", cfg.error().What().c_str());
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty variable counts as unset: with XDG_DATA_HOME="" and HOME=/home/u the result is
    // /home/u/.local/share/cloistra. With neither set, dataDir keeps its initial value.
    if (data != nullptr && *data != '\0') {
      opts.dataDir = std::string(data) + "/cloistra";
    } else if (home != nullptr && *home != '\0') {
      opts.dataDir = std::string(home) + "/.local/share/cloistra";
    }
  }
  auto findings = doctor::Diagnose(doctor::Probe(opts));
  std::fputs(doctor::Render(findings).c_str(), stdout);
  for (const auto& f : findings) {
    // Only a finding of severity problem fails the command; lesser ones are printed and still give
    // 0.
    if (f.severity == doctor::Severity::problem) return 1;
  }
  return 0;
}

const Registration reg("doctor", "doctor                check what the host offers the containers, with fixes", cmdDoctor);

}  // namespace
}  // namespace cloistra::diag
