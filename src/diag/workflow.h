// Runs one launcher workflow headlessly for cloistra-diag: the driver
// record loaded as the launcher loads it, the workflow on a task of its
// own, progress texts on standard output, log lines on standard error, and
// SIGINT or SIGTERM as the progress dialog's Cancel button.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "async/async.h"
#include "core/log.h"
#include "diag/diag.h"
#include "launcher/common.h"

namespace cloistra::diag {

// Returns the exit status: 0 when `body` left no error, else 1 with the
// error text on standard error. `after` runs on success, before the record
// is released (to print results).
inline int RunWorkflow(const std::function<void(ui::Common&, async::Async&)>& body,
                       const std::function<void(ui::Common&)>& before = nullptr,
                       const std::function<void(ui::Common&)>& after = nullptr) {
  BlockStopSignals();
  ui::Common c({"cloistra", "-q"});
  auto fail = [&](const Error& e) {
    std::fprintf(stderr, "%s\n", e.What().c_str());
    c.Term();
    return 1;
  };
  if (auto s = c.Init(); !s) return fail(s.error());
  if (auto s = c.Run(); !s) return fail(s.error());
  log::SetOutputs({STDERR_FILENO});
  if (before) before(c);

  async::Async task;
  task.UpdateProgress = [](const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  };
  std::thread([&task] {
    WaitForStopSignal();
    task.RequestCancel();
  }).detach();
  std::thread worker([&] {
    body(c, task);
    (void)task.Done.TrySend(true);
  });
  // Stands in for the progress dialog: takes the Cancel button's switches
  // until the task is done.
  for (;;) {
    auto ready = WaitAny({&task.Done, &task.ToUI});
    if (ready == 0u) break;
    (void)task.ToUI.TryRecv();
  }
  worker.join();
  int status = 0;
  if (task.Err) {
    status = fail(*task.Err);
  } else {
    if (after) after(c);
    c.Term();
  }
  // The record is released; helper threads of the workflow (a cancelled
  // transfer winding down, the signal watcher) may still run, and the
  // libraries' exit handlers must not pull state from under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace cloistra::diag
