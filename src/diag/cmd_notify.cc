/*
 * Shows a desktop notification and reports the chosen actions until SIGINT or SIGTERM. One thread
 * does everything: each turn of the loop polls for a stop signal, runs the GLib main context, and
 * then waits briefly on the notification's action channel.
 */
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <glib.h>

#include "diag/diag.h"
#include "notify/notify.h"

namespace cloistra::diag {
namespace {

// Shows one notification and prints every action the user chooses on it
// until a stop signal, running the main loop as the interface thread does.
int cmdNotify(const std::vector<std::string>& args) {
  std::vector<std::string> plain;
  std::vector<std::pair<std::string, std::string>> actions;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--action" && i + 1 < args.size()) {
      const std::string& a = args[++i];
      // Splits at the first colon, so "open:Say: hi" gives the id "open" and the label "Say: hi".
      // An empty id is refused, an empty label is not.
      auto colon = a.find(':');
      if (colon == std::string::npos || colon == 0) {
        std::fprintf(stderr, "notify: --action wants ID:LABEL, not %s\n", a.c_str());
        return 2;
      }
      actions.emplace_back(a.substr(0, colon), a.substr(colon + 1));
    } else {
      // Unknown options land here too; "A B --action" makes three plain words and fails the count
      // below.
      plain.push_back(args[i]);
    }
  }
  if (plain.size() != 2) {
    std::fprintf(stderr, "usage: cloistra-diag notify SUMMARY BODY [--action ID:LABEL]...\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before notify::Init, so threads started from here on inherit the mask and a signal
  // stays pending until sigtimedwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (auto st = notify::Init("Cloistra"); !st) {
    std::fprintf(stderr, "%s\n", st.error().What().c_str());
    return 1;
  }
  std::printf("actions supported: %s\n", notify::ActionsSupported() ? "yes" : "no");
  auto n = notify::New(plain[0], plain[1], nullptr);
  for (const auto& [id, label] : actions) n->AddAction(id, label);
  n->Show();
  std::printf("shown\n");
  std::fflush(stdout);
  auto q = n->ActionChan();
  // A zero timeout makes sigtimedwait a poll that returns -1 while no signal is pending.
  const timespec zero{0, 0};
  while (sigtimedwait(&stop, nullptr, &zero) < 0) {
    // Runs whatever is ready without blocking.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // This wait paces the loop, so a stop signal is noticed after about 100 ms at most when
    // nothing else is happening.
    if (auto a = q->RecvFor(std::chrono::milliseconds(100))) {
      std::printf("action: %s\n", a->c_str());
      std::fflush(stdout);
    }
  }
  n->Close();
  // Releases the notification before the library is shut down.
  n.reset();
  notify::Uninit();
  return 0;
}

const Registration reg("notify", "notify SUMMARY BODY [--action ID:LABEL]...  show a desktop notification, print the actions chosen",
                       cmdNotify);

}  // namespace
}  // namespace cloistra::diag
