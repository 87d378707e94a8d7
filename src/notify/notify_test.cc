// The wrapper against a real notification server on a private session bus
// (a mock notification daemon that records every call). The library state
// is per process, so each case runs as its own test process (see
// CMakeLists.txt).
#include "notify/notify.h"
#include "notify/testing/session_bus.h"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::notify {
namespace {

using testing::Server;

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the main loop the way the interface thread does until `q` yields.
std::optional<std::string> pumpUntil(Chan<std::string>& q, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (auto v = q.RecvFor(std::chrono::milliseconds(50))) return v;
  }
  return std::nullopt;
}

TEST(Notify, RestartActionReachesTheQueue) {
  if (!testing::HaveTools()) GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbusmock";
  Server s("actions body body-markup");
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(Init("Cloistra"));
  EXPECT_TRUE(ActionsSupported());
  auto n = New("Update available", "A Vesk Browser update is available.", nullptr);
  n->AddAction("restart", "Restart Now");
  n->Show();
  std::string calls = s.Calls();
  EXPECT_THAT(calls, HasSubstr("'Cloistra'"));
  EXPECT_THAT(calls, HasSubstr("'A Vesk Browser update is available.'"));
  EXPECT_THAT(calls, HasSubstr("['restart', 'Restart Now']"));
  s.Invoke(1, "restart");
  auto got = pumpUntil(*n->ActionChan(), std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value()) << "no action arrived; calls: " << calls;
  EXPECT_EQ(*got, "restart");
  n->Close();
  n.reset();
  Uninit();
}

// A click the interface never reads must not hold a pool thread for good:
// dropping the notification closes its queue, which releases the sender.
TEST(Notify, DroppingANotificationClosesItsActionQueue) {
  if (!testing::HaveTools()) GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbusmock";
  Server s("actions body");
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(Init("Cloistra"));
  auto n = New("Update available", "body", nullptr);
  n->AddAction("restart", "Restart Now");
  n->Show();
  auto q = n->ActionChan();
  s.Invoke(1, "restart");
  // Long enough for the click to reach the callback, which hands it to a sender.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  n.reset();
  // Closed, a waiting sender returns (its value may still drain once).
  EXPECT_TRUE(q->Closed());
  Uninit();
}

TEST(Notify, NoButtonWithoutTheActionsCapability) {
  if (!testing::HaveTools()) GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbusmock";
  Server s("body");
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(Init("Cloistra"));
  EXPECT_FALSE(ActionsSupported());
  auto n = New("Update available", "body", nullptr);
  n->AddAction("restart", "Restart Now");
  n->Show();
  std::string calls = s.Calls();
  EXPECT_THAT(calls, HasSubstr("'Update available'"));
  EXPECT_THAT(calls, Not(HasSubstr("Restart Now")));
  Uninit();
}

TEST(Notify, AMissingLibraryIsReportedOnceAndNotSupported) {
  ::testing::internal::CaptureStderr();
  auto st = initFrom("libnotify-not-here.so.4", "Cloistra");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotSupported));
  EXPECT_EQ(st.error().What(), "libnotify not installed or service not running");
  EXPECT_THAT(err, HasSubstr("ui: Failed to dlopen() 'libnotify-not-here.so.4': "));
  EXPECT_FALSE(ActionsSupported());
  // Once per process: a second try is not a second report.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Init("Cloistra"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A library that loads but lacks the entry points names the first missing one.
TEST(Notify, ALibraryWithoutTheEntryPointsNamesTheFirstMissing) {
  ::testing::internal::CaptureStderr();
  auto st = initFrom("libz.so.1", "Cloistra");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotSupported));
  EXPECT_THAT(err, HasSubstr("ui: Failed to find 'notify_init()': "));
  EXPECT_THAT(err, Not(HasSubstr("notify_uninit")));
}

}  // namespace
}  // namespace cloistra::notify
