// The record through which one background task (install, launch, update)
// and the interface thread talk: cancel requests, progress texts, switches
// of the Cancel button, the outcome and completion.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "core/chan.h"
#include "core/error.h"

namespace cloistra::async {

// A task stopped because the user cancelled it; never shown as an error.
extern const Error& ErrCanceled;

class Async {
 public:
  Async() = default;
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;

  Chan<bool> Cancel{2};  // the interface asks the task to stop
  Chan<bool> Done{2};    // the task posts true once, as its very last action
  Chan<bool> ToUI{0};    // false disables the Cancel button, true enables it
  std::optional<Error> Err;
  std::function<void(const std::string&)> UpdateProgress = [](const std::string&) {};

  // Interface side: asks the task to stop (the caller then waits for Done).
  void RequestCancel();
  bool CancelRequested() const { return cancelRequested_; }

  // Task side: switches the Cancel button. After a cancel request the
  // interface no longer reads ToUI, so the switch is then dropped instead of
  // blocking the task for ever.
  void PostToUI(bool enabled);
  // Task side: reports a step (dropped the same way after a cancel).
  void Progress(const std::string& text);
  // Task side, on every exit path: takes a cancel request that nobody
  // consumed, then posts Done.
  void Finish();

 private:
  std::atomic<bool> cancelRequested_{false};
};

}  // namespace cloistra::async
