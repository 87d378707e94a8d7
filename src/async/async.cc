#include "async/async.h"

namespace cloistra::async {

const Error& ErrCanceled = *new Error("async operation canceled");

void Async::RequestCancel() {
  cancelRequested_ = true;
  (void)Cancel.TrySend(true);
}

void Async::PostToUI(bool enabled) {
  using namespace std::chrono_literals;
  // Poll the cancel flag between short waits: the interface either takes the
  // value or has stopped reading because it asked us to stop.
  while (!cancelRequested_) {
    if (ToUI.SendFor(enabled, 50ms) != SendResult::kTimeout) return;
  }
}

void Async::Progress(const std::string& text) {
  if (!cancelRequested_ && UpdateProgress) UpdateProgress(text);
}

void Async::Finish() {
  (void)Cancel.TryRecv();
  (void)Done.TrySend(true);
}

}  // namespace cloistra::async
