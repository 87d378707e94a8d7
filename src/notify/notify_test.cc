// The wrapper against a real notification server on a private session bus
// (a mock notification daemon that records every call). The library state
// is per process, so each case runs as its own test process (see
// CMakeLists.txt).
#include "notify/notify.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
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

using ::testing::HasSubstr;
using ::testing::Not;

std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, int outFd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd >= 0) ::dup2(outFd, 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

const char* kGdbus = "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications ";

// A private session bus with the mock notification daemon on it,
// announcing `caps`.
class Server {
 public:
  explicit Server(const std::string& caps) {
    int p[2];
    if (::pipe(p) != 0) return;
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, p[1]);
    ::close(p[1]);
    std::string addr;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') addr += c;
    ::close(p[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon", "-p",
                   "{\"capabilities\": \"" + caps + "\"}"});
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      run(std::string(kGdbus) + "--method org.freedesktop.Notifications.GetCapabilities", &st);
      if (st == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Server() {
    for (pid_t p : {mock_, bus_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  bool ready() const { return ready_; }
  std::string Calls() { return run(std::string(kGdbus) + "--method org.freedesktop.DBus.Mock.GetCalls"); }
  void Invoke(unsigned id, const std::string& action) {
    run(std::string(kGdbus) + "--method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications " +
        "ActionInvoked us \"[<uint32 " + std::to_string(id) + ">, <'" + action + "'>]\"");
  }

 private:
  pid_t bus_ = -1, mock_ = -1;
  bool ready_ = false;
};

void needTools() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0 ||
      std::system("command -v gdbus >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbusmock";
  }
}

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
  needTools();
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

TEST(Notify, NoButtonWithoutTheActionsCapability) {
  needTools();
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
