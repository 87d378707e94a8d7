/*
 * Turns textual addresses into socket addresses, connects to them, and moves whole buffers through
 * stream sockets under an optional deadline. Dial parses first and hands back a blocking
 * descriptor, whichever way it connected. ReadFull and WriteAll try their call with MSG_DONTWAIT
 * and wait only when it would block, so the socket's own mode does not matter to them. Their
 * waits, and that of a connect under a deadline, go through waitFor, which works out the time left
 * afresh after an interruption.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace cloistra::net {

const Error& ErrTimeout = *new Error("i/o timeout");
const Error& ErrUnexpectedEOF = *new Error("unexpected EOF");

namespace {

// The milliseconds left until `deadline` for a poll-style wait (-1: none);
// ErrTimeout once it has passed.
Result<int> msLeft(Deadline deadline) {
  if (!deadline) return -1;
  // Rounded up: with 0.4 ms left this gives 1, where rounding down would give 0 and report the
  // timeout early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return Fail(ErrTimeout);
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// waitFor without a descriptor of its own, for a process that has none left.
Status pollFor(int fd, std::uint32_t events, Deadline deadline) {
  short want = static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) | ((events & EPOLLOUT) ? POLLOUT : 0));
  for (;;) {
    int timeoutMs = TRY(msLeft(deadline));
    pollfd p{fd, want, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return {};
    if (n == 0) return Fail(ErrTimeout);
    if (errno != EINTR) return Fail(ErrnoError("poll"));
  }
}

// Waits until `fd` is ready for `events` or the deadline passes. EINTR
// restarts the wait with the time that is left.
Status waitFor(int fd, std::uint32_t events, Deadline deadline) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Such filters know only the older call.
  if (ep < 0 && (errno == ENOSYS || errno == EPERM)) ep = ::epoll_create(1);
  // Out of descriptors, a connection can still be answered: poll needs
  // none (the daemon's filter, which lacks poll, never gets this far).
  if (ep < 0 && (errno == EMFILE || errno == ENFILE)) return pollFor(fd, events, deadline);
  if (ep < 0) return Fail(ErrnoError("epoll_create"));
  // Closes the epoll descriptor on every return below.
  UniqueFd owner(ep);
  epoll_event ev{};
  ev.events = events;
  // Level triggered, so a descriptor that became ready before this call is still reported by the
  // first wait.
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(ErrnoError("epoll_ctl"));
  for (;;) {
    int timeoutMs = TRY(msLeft(deadline));
    epoll_event out;
    int n = ::epoll_wait(ep, &out, 1, timeoutMs);
    // Errors and hang-ups count as ready too, asked for or not; the caller's next call on the
    // socket brings out what happened.
    if (n > 0) return {};
    if (n == 0) return Fail(ErrTimeout);
    if (errno != EINTR) return Fail(ErrnoError("epoll_wait"));
  }
}

}  // namespace

// Inside brackets the host may hold colons: in "[::1]:80" the bracket closes at index 4, so the
// host is "::1" and the port starts at index 6. The host itself is not checked and may be empty.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostPort) {
  std::string_view host, port;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", hostPort));
    }
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
  } else {
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", hostPort));
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    // "::1:80" splits into "::1" and "80" here; without brackets it could as well be one whole
    // address, so it is refused.
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("address {}: too many colons in address", hostPort));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign and stops at the first non-digit, so "8x" parses as 8 and only the
  // end check refuses it.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail(Errorf("address {}: invalid port", hostPort));
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<SocketAddress> ParseAddress(std::string_view network, std::string_view address) {
  SocketAddress a;
  sockaddr_storage& ss = a.storage;
  if (network == "unix") {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    // A path that fills the array exactly is too long as well: it needs one more byte for the
    // terminating NUL, which the length below counts.
    if (address.empty() || address.size() >= sizeof un->sun_path) {
      return Fail(Errorf("{} {}: invalid socket path", network, address));
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address.data(), address.size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  } else if (network == "tcp") {
    auto [host, port] = TRY(SplitHostPort(address));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // inet_pton takes numeric forms only, so no name is looked up: "localhost" fails both tries.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      a.len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      a.len = sizeof *v6;
    } else {
      return Fail(Errorf("{} {}: not a numeric address", network, address));
    }
  } else {
    return Fail(Errorf("{} {}: unknown network", network, address));
  }
  return a;
}

Result<UniqueFd> Dial(std::string_view network, std::string_view address, Deadline deadline) {
  auto parsed = ParseAddress(network, address);
  if (!parsed) return Fail(Wrapf(parsed.error(), "dial {}", parsed.error()));
  const sockaddr_storage& ss = parsed->storage;
  const socklen_t len = parsed->len;
  std::string what = fmt::format("dial {} {}", network, address);
  auto nodelay = [&](int fd) {
    if (network != "tcp") return;
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  };
  if (!deadline) {
    UniqueFd s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return Fail(ErrnoError(what));
    nodelay(s.get());
    return s;
  }
  // Non-blocking only while connecting, so the deadline covers a TCP
  // handshake that never completes.
  UniqueFd s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return Fail(ErrnoError(what));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // After EINTR the connect goes on in the background just as after EINPROGRESS, so both wait
    // for it instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return Fail(ErrnoError(what));
    if (auto w = waitFor(s.get(), EPOLLOUT, deadline); !w) return Fail(Wrapf(w.error(), "{}: {}", what, w.error()));
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return Fail(ErrnoError(what));
    if (err != 0) return Fail(ErrnoError(what, err));
  }
  // Callers get a blocking socket, as on the path without a deadline.
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(ErrnoError(what));
  nodelay(s.get());
  return s;
}

Status WaitReady(int fd, bool forWrite, Deadline deadline) {
  return waitFor(fd, forWrite ? EPOLLOUT : EPOLLIN, deadline);
}

// The deadline matters only while no bytes are there. On failure `out` may be partly filled and
// the count is not reported; an empty `out` succeeds without touching the socket.
Status ReadFull(int fd, std::span<std::byte> out, Deadline deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return Fail(ErrUnexpectedEOF);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(waitFor(fd, EPOLLIN, deadline));
    } else if (errno != EINTR) {
      return Fail(ErrnoError("read"));
    }
  }
  return {};
}

Status WriteAll(int fd, std::span<const std::byte> data, Deadline deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Looked at before every send, so a peer that keeps draining slowly cannot stretch the call
    // far past the deadline.
    if (deadline && Clock::now() >= *deadline) return Fail(ErrTimeout);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(waitFor(fd, EPOLLOUT, deadline));
    } else if (errno != EINTR) {
      return Fail(ErrnoError("write"));
    }
  }
  return {};
}

Status WriteAll(int fd, std::string_view data, Deadline deadline) {
  return WriteAll(fd, std::as_bytes(std::span(data.data(), data.size())), deadline);
}

}  // namespace cloistra::net
