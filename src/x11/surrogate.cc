#include "x11/surrogate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "x11/relay.h"

namespace cloistra::x11 {
namespace {

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return Fail(Errorf("invalid unix socket path: {}", path));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace

Result<int> DialUnix(const std::string& path) {
  sockaddr_un a = TRY(unixAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Error e = ErrnoError("connect " + path);
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

namespace {

// Errors after which accepting again may succeed.
bool temporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void serveConnection(int connID, int clientFd, std::string sAddr, std::shared_ptr<const ExtensionTables> tables) {
  FdStream client(clientFd);
  auto serverFd = DialUnix(sAddr);
  if (!serverFd) return;
  FdStream server(*serverFd);
  // Bulk data (images one way, image replies the other) moves in fewer,
  // larger steps when the surrogate may queue more than the default; the
  // kernel caps the request at the system-wide maximum.
  int sndbuf = 4 << 20;
  ::setsockopt(*serverFd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(clientFd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  surrogateInstance s(connID, client, server, std::move(tables));
  proxyConns(s);
}

}  // namespace

Surrogate::Surrogate(std::string sAddr, std::string pSock, std::shared_ptr<const ExtensionTables> tables, int l,
                     int wake)
    : sAddr_(std::move(sAddr)), pSock_(std::move(pSock)), tables_(std::move(tables)), l_(l), wake_(wake) {}

Result<std::unique_ptr<Surrogate>> Surrogate::Listen(std::string sAddr, std::string pSock,
                                                     std::shared_ptr<const ExtensionTables> tables) {
  sockaddr_un a = TRY(unixAddress(pSock));
  ::unlink(pSock.c_str());  // a stale socket of an earlier run; failing here shows up at bind
  // Non-blocking: a client that is gone by the time poll reported it must
  // not leave the accept thread stuck in accept.
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l < 0) return Fail(ErrnoError("socket"));
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, SOMAXCONN) != 0) {
    Error e = ErrnoError("listen " + pSock);
    ::close(l);
    return Fail(e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    Error e = ErrnoError("eventfd");
    ::close(l);
    return Fail(e);
  }
  std::unique_ptr<Surrogate> s(new Surrogate(std::move(sAddr), std::move(pSock), std::move(tables), l, wake));
  if (struct stat st; ::lstat(s->pSock_.c_str(), &st) == 0) {
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
  }
  s->acceptThread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Surrogate::~Surrogate() { Close(); }

void Surrogate::Close() {
  if (closed_.exchange(true)) return;
  if (struct stat st; ::lstat(pSock_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(pSock_.c_str());
  }
  // A Unix listener cannot be woken from accept by shutdown; the accept
  // thread waits on this eventfd as well.
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  acceptThread_.join();
  if (l_ >= 0) ::close(l_);
  ::close(wake_);
}

void Surrogate::acceptLoop() {
  int connID = 0;
  auto backoff = std::chrono::milliseconds(0);
  while (!closed_) {
    pollfd fds[2] = {{l_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    int fd = ::accept4(l_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (closed_ || !temporaryAcceptError(err)) break;
      // Out of descriptors or memory: retrying at once would spin.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    log::Debugf("sandbox: X11: New connection: {}", connID);
    // A connection outlives the surrogate if it must; it holds only copies.
    std::thread(serveConnection, connID++, fd, sAddr_, tables_).detach();
  }
  // Ended by an error rather than by Close: clients must not queue up on
  // a listener that nobody accepts from.
  if (!closed_) {
    ::close(l_);
    l_ = -1;
  }
}

Result<std::unique_ptr<Surrogate>> launchSurrogate(const std::string& hSock, const std::string& pSock,
                                                   const std::string& hDisplay) {
  TRY(queryAllowedExtensionOpcodes(hDisplay, hSock));
  return Surrogate::Listen(hSock, pSock, AllowedExtensions());
}

}  // namespace cloistra::x11
