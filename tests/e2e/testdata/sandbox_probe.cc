// Runs inside test containers and reports what it finds, one "key=value"
// line each, so that the tests can check a container from the inside.
//   identity   host name, user, HOME, passwd and group lines
//   calls      each call the filters decide on, with its errno (0: allowed)
//   daemon     what a daemon does: threads, loopback TCP and unix sockets,
//              epoll and poll, a child helper; "daemon=ok" at the end
//   helper     the child helper of "daemon"
//   x32, i386  one system call by that convention; "survived" if not killed
//   cat P...   "P=<content>" for each file; "P!" when it cannot be read
//   size P     "P=<bytes>"
//   readlink P "P-><target>"
//   sleep [N]  "sleeping", then sleeps N (60) seconds; extra arguments are
//              ignored, so a test can mark its processes
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int errnoOf(long r) { return r < 0 ? errno : 0; }

void report(const char* key, long r) {
  std::printf("%s=%d\n", key, errnoOf(r));
  if (r >= 0 && std::strncmp(key, "socket", 6) == 0) close(int(r));
}

std::string slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int identity() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const char* home = getenv("HOME");
  std::printf("hostname=%s\nuid=%u\ngid=%u\nhome=%s\npasswd=%s\ngroup=%s\n", host, getuid(), getgid(),
              home ? home : "", slurp("/etc/passwd").c_str(), slurp("/etc/group").c_str());
  return 0;
}

int calls() {
  report("socket_inet", syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
  report("socket_inet_tcp_nb_cx", syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  report("socket_unix", syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
  report("socket_netlink", syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0));
  report("ioctl_tiocsti", syscall(SYS_ioctl, 0, TIOCSTI, "x"));
  int word = 0;
  report("futex_lock_pi", syscall(SYS_futex, &word, FUTEX_LOCK_PI, 0, nullptr, nullptr, 0));
  report("mknod", syscall(SYS_mknod, "/tmp/probe-node", S_IFIFO | 0600, 0));
  report("ptrace", syscall(SYS_ptrace, 0, 0, 0, 0));
  report("mount", syscall(SYS_mount, "none", "/tmp", "tmpfs", 0, nullptr));
  report("clone3", syscall(SYS_clone3, nullptr, 0));
  // Threads through the C library: clone3 refused, it must fall back.
  std::atomic<int> ran{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&ran] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran++;
    });
  }
  for (auto& t : ts) t.join();
  std::printf("threads=%d\n", ran.load());
  return 0;
}

int helper() {
  std::printf("helper=ok\n");
  return 0;
}

bool check(bool ok, const char* what) {
  if (!ok) std::printf("daemon_failed=%s errno=%d\n", what, errno);
  return ok;
}

// The daemon's shape: a listener and a client on loopback, served through
// epoll on another thread, a unix socket pair, a poll, and a child helper.
int daemonLike(const char* self) {
  int lis = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (!check(lis >= 0, "socket")) return 1;
  int one = 1;
  check(setsockopt(lis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0, "setsockopt");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!check(bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind")) return 1;
  socklen_t len = sizeof a;
  getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len);
  if (!check(listen(lis, 4) == 0, "listen")) return 1;
  int ep = epoll_create(4);
  if (!check(ep >= 0, "epoll_create")) return 1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lis;
  if (!check(epoll_ctl(ep, EPOLL_CTL_ADD, lis, &ev) == 0, "epoll_ctl")) return 1;
  std::atomic<bool> served{false};
  std::thread server([&] {
    epoll_event got{};
    if (epoll_wait(ep, &got, 1, 5000) != 1) return;
    int c = accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4];
    pollfd p{c, POLLIN, 0};
    for (int i = 0; i < 500 && poll(&p, 1, 10) == 0; ++i) {
    }
    if (read(c, buf, 4) == 4 && write(c, "pong", 4) == 4) served = true;
    close(c);
  });
  int cl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (!check(cl >= 0, "client socket")) return 1;
  bool talked = connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(cl, "ping", 4) == 4;
  char buf[4] = {};
  talked = talked && read(cl, buf, 4) == 4 && std::memcmp(buf, "pong", 4) == 0;
  server.join();
  if (!check(talked && served, "tcp exchange")) return 1;
  int sv[2];
  if (!check(socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair")) return 1;
  int u = socket(AF_UNIX, SOCK_STREAM, 0);
  if (!check(u >= 0, "unix socket")) return 1;
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::snprintf(ua.sun_path, sizeof ua.sun_path, "/tmp/probe-%d.sock", getpid());
  if (!check(bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == 0 && listen(u, 1) == 0, "unix listen")) return 1;
  unlink(ua.sun_path);
  pid_t pid = fork();
  if (!check(pid >= 0, "fork")) return 1;
  if (pid == 0) {
    execl(self, self, "helper", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (!check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "helper")) return 1;
  std::printf("daemon=ok\n");
  return 0;
}

long i386Getpid() {
  long ret;
  asm volatile("int $0x80" : "=a"(ret) : "a"(20L) : "memory");
  return ret;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "identity") return identity();
  if (cmd == "calls") return calls();
  if (cmd == "daemon") return daemonLike(argv[0]);
  if (cmd == "helper") return helper();
  if (cmd == "cat" || cmd == "size") {
    for (int i = 2; i < argc; ++i) {
      std::ifstream f(argv[i]);
      if (!f) {
        std::printf("%s!\n", argv[i]);
        continue;
      }
      std::string s = slurp(argv[i]);
      if (cmd == "cat") {
        std::printf("%s=%s\n", argv[i], s.c_str());
      } else {
        std::printf("%s=%zu\n", argv[i], s.size());
      }
    }
    return 0;
  }
  if (cmd == "openw") {
    // Whether each file can be opened for writing: 0 or the errno.
    for (int i = 2; i < argc; ++i) {
      int fd = open(argv[i], O_WRONLY | O_CLOEXEC);
      std::printf("%s=%d\n", argv[i], fd >= 0 ? 0 : errno);
      if (fd >= 0) close(fd);
    }
    return 0;
  }
  if (cmd == "abstract") {
    // Connects to the abstract unix socket NAME: 0 or the errno.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = argc > 2 ? argv[2] : "";
    std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), len);
    std::printf("abstract=%d\n", rc == 0 ? 0 : errno);
    return 0;
  }
  if (cmd == "inside") {
    // What a program in the browser's place sees: its network, its /proc,
    // its host name, and which X11 extensions the display admits to having.
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = tcp < 0 ? -1 : connect(tcp, reinterpret_cast<sockaddr*>(&in), sizeof in);
    std::printf("tcp_80=%d\n", rc == 0 ? 0 : errno);
    std::printf("pid=%d\n", int(getpid()));
    std::printf("proc_1=%d\n", access("/proc/1/stat", R_OK) == 0 ? 0 : errno);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::printf("exe=%s\n", n < 0 ? "!" : std::string(exe, size_t(n)).c_str());
    int w = open("/proc/sys/kernel/core_pattern", O_WRONLY | O_CLOEXEC);
    std::printf("core_pattern_w=%d\n", w >= 0 ? 0 : errno);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::printf("hostname=%s\n", host);
    // QueryExtension over the container's display socket, by hand: a
    // little-endian client without authorization data.
    int x = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un xa{};
    xa.sun_family = AF_UNIX;
    std::snprintf(xa.sun_path, sizeof xa.sun_path, "/tmp/.X11-unix/X0");
    if (connect(x, reinterpret_cast<sockaddr*>(&xa), sizeof xa) != 0) {
      std::printf("x11=%d\n", errno);
      return 0;
    }
    auto readAll = [x](void* buf, size_t len) {
      for (size_t got = 0; got < len;) {
        ssize_t r = read(x, static_cast<char*>(buf) + got, len - got);
        if (r <= 0) return false;
        got += size_t(r);
      }
      return true;
    };
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (write(x, setup, sizeof setup) != ssize_t(sizeof setup)) return 1;
    unsigned char head[8];
    if (!readAll(head, 8) || head[0] != 1) {
      std::printf("x11=refused\n");
      return 0;
    }
    std::vector<char> rest(size_t(head[6] | head[7] << 8) * 4);
    if (!readAll(rest.data(), rest.size())) return 1;
    for (int i = 2; i < argc; ++i) {
      std::string name = argv[i];
      size_t padded = (name.size() + 3) & ~size_t(3);
      std::vector<unsigned char> req(8 + padded, 0);
      req[0] = 98;
      req[2] = uint8_t(req.size() / 4);
      req[3] = uint8_t(req.size() / 4 >> 8);
      req[4] = uint8_t(name.size());
      req[5] = uint8_t(name.size() >> 8);
      std::memcpy(req.data() + 8, name.data(), name.size());
      if (write(x, req.data(), req.size()) != ssize_t(req.size())) return 1;
      unsigned char rep[32];
      if (!readAll(rep, 32) || rep[0] != 1) return 1;
      std::vector<char> extra(size_t(rep[4] | rep[5] << 8 | rep[6] << 16 | rep[7] << 24) * 4);
      if (!readAll(extra.data(), extra.size())) return 1;
      std::printf("ext %s=%d\n", name.c_str(), int(rep[8]));
    }
    return 0;
  }
  if (cmd == "readlink") {
    for (int i = 2; i < argc; ++i) {
      char buf[4096];
      ssize_t n = readlink(argv[i], buf, sizeof buf - 1);
      std::printf("%s->%s\n", argv[i], n < 0 ? "!" : std::string(buf, size_t(n)).c_str());
    }
    return 0;
  }
  if (cmd == "sleep") {
    std::printf("sleeping\n");
    sleep(unsigned(argc > 2 ? std::atoi(argv[2]) : 60));
    return 0;
  }
  if (cmd == "x32") {
    std::printf("calling\n");
    syscall(0x40000000 | SYS_getpid);
    std::printf("survived\n");
    return 0;
  }
  if (cmd == "i386") {
    std::printf("calling\n");
    i386Getpid();
    std::printf("survived\n");
    return 0;
  }
  std::fprintf(stderr, "usage: sandbox_probe identity|calls|daemon|helper|x32|i386|cat|size|readlink|sleep\n");
  return 2;
}
