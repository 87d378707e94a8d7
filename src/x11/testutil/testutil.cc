/*
 * Runs shell commands and manages X display numbers for tests. Xvfb::Start launches a server,
 * waits until it reports its number through a pipe, and hands back an object whose destructor ends
 * the process. DisplaySlot starts no server: it claims a number by creating the lock file X
 * servers respect, and gives it up on destruction.
 */
#include "x11/testutil/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace cloistra::x11::testing {

std::string Hostname() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even if cut short.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

ShellResult Shell(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  // pclose gives a wait status, not an exit code: exit 3 arrives as 0x300 and is unpacked to 3.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

Result<std::unique_ptr<Xvfb>> Xvfb::Start(const std::vector<std::string>& extraArgs) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe"));
  // The child gets the write end at a fixed number, without close-on-exec.
  constexpr int kChildFd = 99;
  std::vector<std::string> args = {
      "Xvfb", "-displayfd", std::to_string(kChildFd), "-nolisten", "tcp", "-screen", "0", "640x480x24", "-noreset"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoError("fork"));
  if (pid == 0) {
    ::dup2(p[1], kChildFd);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  // One deadline covers the whole wait; each poll gets only what is left of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, such as "12" and then "3\n", so only the newline shows that
  // it is complete.
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{p[0], POLLIN, 0};
    char buf[32];
    ssize_t n = 0;
    // Timeout, poll failure and end of file all end here. A child that dies early gives end of
    // file because the parent has closed its own write end.
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0 ||
        (n = ::read(p[0], buf, sizeof buf)) <= 0) {
      ::close(p[0]);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return Fail(Error("Xvfb did not report its display"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  return std::unique_ptr<Xvfb>(new Xvfb(pid, std::stoi(out)));
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

Result<std::unique_ptr<DisplaySlot>> DisplaySlot::Reserve() {
  // The umask can strip bits from mkdir's mode, so chmod sets them again, but only on a directory
  // created here.
  if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
  std::mt19937 rng(std::random_device{}());
  int start = 200 + static_cast<int>(rng() % 500);
  for (int i = 0; i < 500; ++i) {
    // Wraps within 200 to 699: start 690 with i 20 gives 210.
    int n = 200 + (start - 200 + i) % 500;
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // O_EXCL makes the claim atomic: of two processes trying one number, one gets the file and the
    // other moves on.
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) continue;
    // The X servers' format: the holder's pid, so a dead holder's lock counts as stale.
    std::string pid = fmt::format("{:10d}\n", ::getpid());
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
    struct stat st;
    if (::lstat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0) {
      ::unlink(lock.c_str());  // someone's leftover socket: not ours to remove
      continue;
    }
    return std::unique_ptr<DisplaySlot>(new DisplaySlot(n));
  }
  return Fail(Error("no free X display number"));
}

// The socket goes before the lock, so the number is not free while the old socket is still there.
DisplaySlot::~DisplaySlot() {
  ::unlink(SocketPath().c_str());
  ::unlink(("/tmp/.X" + std::to_string(number_) + "-lock").c_str());
}

}  // namespace cloistra::x11::testing
