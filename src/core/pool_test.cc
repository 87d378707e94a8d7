#include "core/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace cloistra {
namespace {

using namespace std::chrono_literals;

// Polls `pred` for up to five seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(ThreadPool, TasksNeverWaitForEachOther) {
  ThreadPool pool;
  // Each task blocks until all have started: a pool that queued tasks behind
  // busy threads would never get there.
  constexpr int kTasks = 40;
  std::latch started(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      started.arrive_and_wait();
      ++done;
    }));
  }
  EXPECT_TRUE(eventually([&] { return done == kTasks; }));
}

TEST(ThreadPool, AnIdleThreadTakesTheNextTask) {
  ThreadPool pool;
  std::promise<std::thread::id> first;
  ASSERT_TRUE(pool.Run([&] { first.set_value(std::this_thread::get_id()); }));
  std::thread::id id1 = first.get_future().get();
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 1; }));
  std::promise<std::thread::id> second;
  ASSERT_TRUE(pool.Run([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(second.get_future().get(), id1);
}

TEST(ThreadPool, IdleThreadsEndAfterTheirLingerAndBeyondTheCap) {
  ThreadPool pool({.linger = 100ms, .maxIdle = 2});
  std::latch started(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Run([&] { started.arrive_and_wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(pool.Idle(), 2u) << "threads past the cap must end, not idle";
  EXPECT_TRUE(eventually([&] { return pool.Idle() == 0; })) << "idle threads must end after the linger";
}

TEST(ThreadPool, WhatATaskHoldsGoesWhenItEnds) {
  // A connection captured by a task must be closed when the task returns,
  // not when the idle thread is next used.
  ThreadPool pool;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::promise<void> ran;
  ASSERT_TRUE(pool.Run([h = std::move(held), &ran] { ran.set_value(); }));
  ran.get_future().get();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(ThreadPool, DestroyingThePoolLeavesRunningTasksAlone) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> finished;
  {
    ThreadPool pool;
    ASSERT_TRUE(pool.Run([gate, &finished] {
      gate.wait();
      finished.set_value();
    }));
  }
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace cloistra
