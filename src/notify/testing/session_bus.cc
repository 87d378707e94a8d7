/*
 * Runs a private dbus-daemon and a Python mock server as child processes, and talks to the mock
 * through gdbus commands in a shell. The constructor reads the bus address from a pipe and exports
 * it before spawning the mock, because the mock and each later gdbus call find the bus through the
 * environment.
 */
#include "notify/testing/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace cloistra::notify::testing {
namespace {

// Returns standard output and error merged. The status is the exit code, or -1 when the shell did
// not exit normally.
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

// A given outFd becomes the child's standard output; the copy dup2 makes survives exec even if
// outFd itself is close-on-exec. If exec fails, _exit skips the exit handlers and buffered output
// inherited from the parent.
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

// Ends in a blank so that callers can append the method directly.
const char* kGdbus =
    "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications ";

}  // namespace

bool HaveTools() {
  return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0 &&
         std::system("command -v gdbus >/dev/null 2>&1") == 0;
}

Server::Server(const std::string& caps) {
  int p[2];
  if (::pipe(p) != 0) return;
  bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, p[1]);
  ::close(p[1]);
  // The parent's write end is closed by now, so a daemon that dies early ends this loop with end
  // of file instead of blocking it.
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(p[0]);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  // The system's own python, which has the mock's module. Its own log of
  // the calls (a notification's image as every byte of it) stays out of the
  // test's output: Calls() has the same.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon", "-p",
                 "{\"capabilities\": \"" + caps + "\"}"},
                null);
  if (null >= 0) ::close(null);
  // Polls until the mock answers, pausing 100 ms after each failure: 100 tries give it at least
  // ten seconds. If none succeeds, ready_ stays false.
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

// Ends the mock before the bus it is connected to, and waits for each so that no zombie stays
// behind.
Server::~Server() {
  for (pid_t p : {mock_, bus_}) {
    if (p > 0) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  }
}

std::string Server::Calls() { return run(std::string(kGdbus) + "--method org.freedesktop.DBus.Mock.GetCalls"); }

// The arguments follow the signature "us": id 1 with restart becomes [<uint32 1>, <'restart'>].
void Server::Invoke(unsigned id, const std::string& action) {
  run(std::string(kGdbus) + "--method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications " +
      "ActionInvoked us \"[<uint32 " + std::to_string(id) + ">, <'" + action + "'>]\"");
}

}  // namespace cloistra::notify::testing
