#include "core/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace cloistra {

// Each idle thread waits on a slot of its own, so handing over a task wakes
// exactly one thread. The most recently idle slot is used first: its stack
// is still warm, and the threads at the bottom of the stack are left alone
// long enough to time out when the load drops. The wake-up goes out after
// the lock is released, or the woken thread would at once sleep again on
// the lock still held: two wake-ups on the way to every connection instead
// of one. The slot is shared with the thread handing over, since the
// woken thread may run its task and end before the wake-up is sent.
struct ThreadPool::State {
  struct Slot {
    std::condition_variable cv;
    std::move_only_function<void()> task;
  };
  Options opts;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Slot>> idle;
  bool closed = false;

  static void work(std::shared_ptr<State> s, std::move_only_function<void()> task) {
    auto slot = std::make_shared<Slot>();
    for (;;) {
      task();
      task = nullptr;  // what the task captured goes before the wait
      std::unique_lock l(s->mu);
      if (s->closed || s->idle.size() >= s->opts.maxIdle) return;
      s->idle.push_back(slot);
      slot->cv.wait_for(l, s->opts.linger, [&] { return slot->task != nullptr || s->closed; });
      if (!slot->task) {
        std::erase(s->idle, slot);
        return;
      }
      task = std::move(slot->task);
      slot->task = nullptr;
    }
  }
};

ThreadPool::ThreadPool() : ThreadPool(Options{}) {}

ThreadPool::ThreadPool(Options o) : s_(std::make_shared<State>()) { s_->opts = o; }

ThreadPool::~ThreadPool() {
  std::lock_guard l(s_->mu);
  s_->closed = true;
  for (const auto& slot : s_->idle) slot->cv.notify_one();
}

bool ThreadPool::Run(std::move_only_function<void()> task) {
  std::shared_ptr<State::Slot> slot;
  {
    std::lock_guard l(s_->mu);
    if (!s_->idle.empty()) {
      slot = std::move(s_->idle.back());
      s_->idle.pop_back();
      slot->task = std::move(task);
    }
  }
  if (slot) {
    slot->cv.notify_one();
    return true;
  }
  try {
    std::thread(State::work, s_, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::size_t ThreadPool::Idle() const {
  std::lock_guard l(s_->mu);
  return s_->idle.size();
}

ThreadPool& ThreadPool::Shared() {
  // Never destroyed: detached threads may still be finishing tasks while
  // the process exits.
  static ThreadPool* pool = new ThreadPool();
  return *pool;
}

}  // namespace cloistra
