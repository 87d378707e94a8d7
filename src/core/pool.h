// Threads for work that blocks for as long as a connection lives. Starting a
// thread costs more than a short connection's whole set-up, so a finished
// task's thread waits a while for the next task instead of ending.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace cloistra {

class ThreadPool {
 public:
  struct Options {
    // How long a thread with nothing to do waits before it ends.
    std::chrono::milliseconds linger{std::chrono::seconds(30)};
    // Threads beyond this many idle ones end as soon as their task does.
    std::size_t maxIdle = 32;
  };

  ThreadPool();
  explicit ThreadPool(Options o);
  // Does not wait for running tasks: their threads hold what they need and
  // end on their own once their task returns.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `task` at once, on the most recently idle thread or a new one;
  // tasks never wait for each other. False when no thread could be started
  // (the system is out of threads or memory); the task is then dropped.
  bool Run(std::move_only_function<void()> task);

  // Threads waiting for a task right now.
  std::size_t Idle() const;

  // The pool shared by the process's listeners.
  static ThreadPool& Shared();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace cloistra
