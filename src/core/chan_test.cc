/*
 * Tests the queue with and without a buffer, and the wait over several queues, using real threads.
 * Short sleeps give the other thread time to block, while the long timeouts bound the waits that
 * use them if a wakeup is lost. Values are checked for order, for withdrawal after a timeout and
 * for survival after a close.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace cloistra {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedQueueKeepsOrderAndRefusesWhenFull) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));
  // The timed-out 3 was never queued, so the receives below find just 1 and 2.
  EXPECT_EQ(c.SendFor(3, 10ms), SendResult::kTimeout);
  EXPECT_EQ(c.TryRecv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(Chan, UnbufferedSendWaitsForTheReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1)) << "nobody is receiving";
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "an unbuffered send must not complete before a receive";
  EXPECT_EQ(c.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, UnbufferedSendTimesOutAndIsWithdrawn) {
  Chan<int> c(0);
  // The first send takes sequence 0 and is withdrawn. The next gets 1 pushed minus 1 withdrawn,
  // again 0, so a single receive (taken_ = 1) completes it; without the subtraction it would keep
  // waiting.
  EXPECT_EQ(c.SendFor(1, 20ms), SendResult::kTimeout);
  EXPECT_EQ(c.TryRecv(), std::nullopt) << "a timed-out value must not be delivered later";
  std::thread t([&] { EXPECT_EQ(c.SendFor(2, 5s), SendResult::kSent); });
  EXPECT_EQ(c.RecvFor(5s), 2);
  t.join();
}

TEST(Chan, TrySendOnUnbufferedSucceedsWithAWaitingReceiver) {
  Chan<int> c(0);
  std::thread t([&] { EXPECT_EQ(c.RecvFor(5s), 9); });
  bool ok = false;
  // TrySend fails until the other thread is counted as a waiting receiver, so it is retried for
  // about a second.
  for (int i = 0; i < 500 && !ok; ++i) {
    ok = c.TrySend(9);
    if (!ok) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(ok);
  t.join();
}

TEST(Chan, CloseWakesSendersAndReceiversAndDrains) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  // The queue is full, so this send can end only by the close, whether it blocks before or after
  // it.
  std::thread blockedSender([&] { EXPECT_FALSE(c.Send(2)); });
  std::this_thread::sleep_for(20ms);
  c.Close();
  blockedSender.join();
  EXPECT_EQ(c.Recv(), 1) << "queued values survive the close";
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_FALSE(c.Send(3));

  Chan<int> u(0);
  // Here the value is already queued and waits for a taker; the close makes the sender withdraw it
  // and report failure.
  std::thread unbufferedSender([&] { EXPECT_FALSE(u.Send(5)); });
  std::this_thread::sleep_for(20ms);
  u.Close();
  unbufferedSender.join();
}

TEST(WaitAny, ReturnsTheReadyQueueOrTimesOut) {
  Chan<int> a(1), b(1);
  EXPECT_EQ(WaitAny({&a, &b}, 10ms), std::nullopt);
  // Takes the early return, whereas the 10ms wait above parks on both queues first.
  EXPECT_EQ(WaitAny({&a, &b}, 0ms), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    b.Send(4);
  });
  EXPECT_EQ(WaitAny({&a, &b}, 5s), 1u);
  EXPECT_EQ(b.TryRecv(), 4);
  t.join();
  a.Close();
  // The result is a position in the list, so a is now 1. It is chosen because b was emptied above.
  EXPECT_EQ(WaitAny({&b, &a}), 1u) << "a closed queue is ready";
}

TEST(WaitAny, SeesAnUnbufferedSenderAndManyWakeups) {
  Chan<int> c(0);
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) c.Send(i);
  });
  for (int i = 0; i < 200; ++i) {
    // An unbuffered sender makes the queue ready while its value waits to be taken. With a single
    // receiver, the TryRecv that follows must find that value.
    ASSERT_EQ(WaitAny({&c}, 5s), 0u);
    ASSERT_EQ(c.TryRecv(), i);
  }
  t.join();
}

}  // namespace
}  // namespace cloistra
