#include "vesk/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace cloistra::vesk {
namespace {

Result<sockaddr_un> unixAddr(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) return Fail(Errorf("socket path too long: {}", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view hp) {
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("missing port in address {}", hp));
  std::string_view host = hp.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

Result<addrinfo*> resolveNumeric(std::string_view hostPort, bool passive) {
  auto hp = TRY(splitHostPort(hostPort));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("invalid address {}: {}", hostPort, gai_strerror(rc)));
  return res;
}

bool temporaryAcceptError(int e) {
  return e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO || e == EMFILE || e == ENFILE ||
         e == ENOBUFS || e == ENOMEM || e == EPERM;
}

}  // namespace

Listener::Listener(int fd, std::string path, bool checkPeer)
    : fd_(fd), path_(std::move(path)), checkPeer_(checkPeer) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Unix(const std::string& path) {
  auto sa = TRY(unixAddr(path));
  ::unlink(path.c_str());  // a socket left by an earlier run
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError("socket"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(ErrnoError(fmt::format("listen unix {}", path)));
  }
  // The runtime directory is private already; the mode and the peer check
  // at accept keep the socket ours even where it is bound elsewhere.
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(ErrnoError(fmt::format("listen unix {}", path), e));
  }
  return std::unique_ptr<Listener>(new Listener(fd.release(), path, true));
}

Result<std::unique_ptr<Listener>> Listener::Tcp(std::string_view hostPort) {
  addrinfo* res = TRY(resolveNumeric(hostPort, true));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError("socket"));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(ErrnoError(fmt::format("listen tcp {}", hostPort)));
  }
  return std::unique_ptr<Listener>(new Listener(fd.release(), "", false));
}

std::string Listener::Address() const {
  if (!path_.empty()) return path_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

void Listener::Serve(Handler handler, std::function<void(const Error&)> onEnd) {
  thread_ = std::thread([this, h = std::move(handler), e = std::move(onEnd)]() mutable {
    acceptLoop(std::move(h), std::move(e));
  });
}

void Listener::acceptLoop(Handler handler, std::function<void(const Error&)> onEnd) {
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      if (!closed_.load() && temporaryAcceptError(e)) {
        // Out of descriptors or memory: give the relays a moment to finish
        // instead of spinning on the same failure.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      if (onEnd) onEnd(closed_.load() ? Error("use of closed network connection") : ErrnoError("accept", e));
      return;
    }
    Fd conn(c);
    if (checkPeer_) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
    }
    std::thread([handler, conn = std::move(conn)]() mutable { handler(std::move(conn)); }).detach();
  }
}

Result<Fd> Listener::Accept() {
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    if (errno != EINTR || closed_.load()) return Fail(ErrnoError("accept"));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Shutting a listening socket down wakes a blocked accept on Linux.
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // The descriptor itself stays until destruction: a caller of Accept on
  // another thread may still hold its number.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<Fd> Dial(std::string_view network, std::string_view address) {
  if (network == "unix") {
    auto sa = TRY(unixAddr(address));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(ErrnoError("socket"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return Fail(ErrnoError(fmt::format("dial unix {}", address)));
    }
    return fd;
  }
  if (network != "tcp") return Fail(Errorf("dial {}: unknown network", network));
  addrinfo* res = TRY(resolveNumeric(address, false));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError("socket"));
  if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Fail(ErrnoError(fmt::format("dial tcp {}", address)));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

// Moves what one splice step read on through the pipe; false when `to` failed.
bool drainPipe(int pipeRd, int to, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::splice(pipeRd, nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE | SPLICE_F_MORE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    n -= w;
  }
  return true;
}

void copyOneWay(int from, int to) {
  constexpr std::size_t kBuf = 64 * 1024;
  // Bulk transfers switch to splice(2), which moves pages without copying
  // them through this process; the pipe it needs costs two descriptors, so
  // only a relay that has carried real volume gets one, and the many idle
  // relays of a browser stay at two descriptors each.
  constexpr std::size_t kSpliceAfter = 1 << 20;
  // Left uninitialised: an idle relay then costs no memory for its buffer.
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  std::size_t moved = 0;
  int pipeFds[2] = {-1, -1};
  for (;;) {
    if (pipeFds[0] < 0 && moved >= kSpliceAfter && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
      (void)::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
      // Room for a whole splice step on the way out, so each step is one
      // wake-up of the reader instead of several.
      int sz = 1 << 20;
      (void)::setsockopt(to, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    }
    if (pipeFds[0] >= 0) {
      ssize_t n = ::splice(from, nullptr, pipeFds[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !drainPipe(pipeFds[0], to, n)) break;
      continue;
    }
    ssize_t n = ::read(from, buf.get(), kBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writeAll(to, std::string_view(buf.get(), static_cast<std::size_t>(n)))) break;
    moved += static_cast<std::size_t>(n);
  }
  if (pipeFds[0] >= 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
  // Either side ending ends the relay: the other copy wakes with an error or
  // end of stream. Shut down, not close: the other thread still uses the
  // descriptors, and their numbers must not be reused under it.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace

void copyLoop(int a, int b) {
  std::thread other([a, b] { copyOneWay(b, a); });
  copyOneWay(a, b);
  other.join();
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status writeAllFor(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write"));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) return Fail(Error("write: timed out"));
    if (r < 0 && errno != EINTR) return Fail(ErrnoError("poll"));
  }
  return {};
}

}  // namespace cloistra::vesk
