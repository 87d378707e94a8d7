#include "async/async.h"

#include <gtest/gtest.h>

#include <thread>

namespace cloistra::async {
namespace {

using namespace std::chrono_literals;

// A task body in the style of the workflows: it waits for a cancel at its
// waiting point, then reports and finishes.
void taskWithWaitingPoint(Async& a, Chan<bool>& reachedWait) {
  a.Err.reset();
  a.PostToUI(true);
  reachedWait.Send(true);
  if (WaitAny({&a.Cancel}, 5s)) {
    (void)a.Cancel.TryRecv();
    a.Err = ErrCanceled;
  }
  // After the cancel these must not block: nobody reads them any more.
  a.PostToUI(false);
  a.Progress("late text");
  a.Finish();
}

TEST(Async, CancelBeforeTheWaitingPointIsNoticedThereAndDoneIsPostedOnce) {
  Async a;
  std::vector<std::string> texts;
  a.UpdateProgress = [&](const std::string& t) { texts.push_back(t); };
  Chan<bool> reached(1);
  a.RequestCancel();
  std::thread t(taskWithWaitingPoint, std::ref(a), std::ref(reached));
  ASSERT_EQ(a.Done.RecvFor(5s), true);
  t.join();
  ASSERT_TRUE(a.Err.has_value());
  EXPECT_TRUE(a.Err->Is(ErrCanceled));
  EXPECT_EQ(a.Done.Size(), 0u) << "exactly one Done";
  EXPECT_TRUE(texts.empty()) << "progress after a cancel is dropped";
}

TEST(Async, InterfaceTakesTheButtonSwitchThenCancels) {
  Async a;
  Chan<bool> reached(1);
  std::thread t(taskWithWaitingPoint, std::ref(a), std::ref(reached));
  EXPECT_EQ(a.ToUI.RecvFor(5s), true) << "the task's switch waits for the interface";
  ASSERT_EQ(reached.RecvFor(5s), true);
  a.RequestCancel();
  ASSERT_EQ(a.Done.RecvFor(5s), true);
  t.join();
  EXPECT_TRUE(a.Err->Is(ErrCanceled));
  EXPECT_EQ(a.Cancel.Size(), 0u);
}

TEST(Async, FinishConsumesAnUnusedCancelRequest) {
  Async a;
  a.RequestCancel();
  a.Finish();
  EXPECT_EQ(a.Cancel.Size(), 0u);
  EXPECT_EQ(a.Done.TryRecv(), true);
  EXPECT_FALSE(ErrCanceled == Error("async operation canceled")) << "identity, not text";
}

}  // namespace
}  // namespace cloistra::async
