/*
 * Joins each connection made to an abstract unix socket with a newly dialled one. One thread
 * accepts and dials, one connection at a time, and starts two pump threads per pair, one for each
 * direction. The descriptors of a joined pair stay open until the destructor has joined the
 * threads, so a shutdown from another thread cannot hit a reused number.
 */
#include "download/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace cloistra::download {

Result<std::unique_ptr<DialRelay>> DialRelay::Start(hpkp::DialFunc dial, std::string address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("download: relay socket"));
  std::random_device rd;
  std::string name = fmt::format("cloistra-dl-{:08x}{:08x}", rd(), rd());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zero byte left at the front makes the name abstract. The length must stop at the name's
  // last character, as trailing zeros would count as part of it: 2 + 1 + 28 = 31.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
    Error e = ErrnoError("download: relay listen");
    ::close(fd);
    return Fail(e);
  }
  std::unique_ptr<DialRelay> r(new DialRelay(std::move(dial), std::move(address), fd, std::move(name)));
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  return r;
}

DialRelay::~DialRelay() {
  // The order matters: the flag is set before the accept wakes, the acceptor is joined before the
  // pump list is walked because it appends to it, and the shutdown unblocks the pumps before their
  // joins.
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accept
  acceptor_.join();
  Abort();
  for (auto& t : pumps_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

std::optional<Error> DialRelay::DialError() const {
  std::lock_guard l(mu_);
  return dialError_;
}

void DialRelay::Abort() {
  std::lock_guard l(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void DialRelay::acceptLoop() {
  for (;;) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Abstract names are visible to every process of the network namespace:
    // only our own process may use the relay.
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (stop_ || ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.pid != ::getpid()) {
      ::close(c);
      if (stop_) return;
      continue;
    }
    // Dialled without the lock, so a slow dial does not hold up Abort or DialError.
    auto f = dial_("tcp", address_);
    std::lock_guard l(mu_);
    if (!f) {
      dialError_ = f.error();
      ::close(c);
      continue;
    }
    fds_.push_back(c);
    fds_.push_back(*f);
    pumps_.emplace_back([this, c, to = *f] { pump(c, to); });
    pumps_.emplace_back([this, c, from = *f] { pump(from, c); });
  }
}

// End of input is passed on as a half close, so the opposite direction can still finish. Nothing
// is closed here, since the other pump uses the same two descriptors.
void DialRelay::pump(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace cloistra::download
