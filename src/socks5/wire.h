// Reading one message through a codec of socks5.h, and the wait both sides
// of a negotiation use. Internal to the library.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <vector>

#include "net/wait.h"
#include "socks5/socks5.h"

namespace cloistra::socks5::internal {

// The longest message: RFC 1929 credentials of two 255-byte fields.
inline constexpr std::size_t kMaxMessage = 1 + 1 + 255 + 1 + 255;

// Waits with one poll until `fd` is readable, not with a fresh wait set
// each time: a negotiation, either side's, waits three times per connection.
// Each wait is for the answer to what was just written, so it looks a short
// while before it sleeps (see net::Waiter).
inline Status awaitReadable(int fd, Deadline deadline) {
  net::Waiter waiter;
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Fail(ErrTimeout);
      ms = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    int n = waiter.Wait(std::span(&p, 1), ms, true);
    if (n > 0) return {};
    if (n == 0) return Fail(ErrTimeout);
    if (errno != EINTR) return Fail(ErrnoError("poll"));
  }
}

// Feeds the codec what has arrived, looked at in place, and takes from the
// stream only the bytes of the message, so nothing after it is consumed: a
// message that came whole costs two calls, not one per field. A codec that
// wants more never counts past the message's end, so what it has seen so
// far is always the message's own. A read failure comes back as a refusal
// with kGeneralFailure.
template <class T, class Parse>
std::expected<T, Refused> readMessage(int fd, Deadline deadline, Parse parse) {
  std::vector<std::byte> buf;  // taken so far, all of this message
  std::byte peeked[kMaxMessage];
  auto failed = [](Error e) { return std::unexpected(Refused{std::move(e), kGeneralFailure}); };
  for (;;) {
    ssize_t n = ::recv(fd, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(ErrnoError("read"));
      if (auto st = awaitReadable(fd, deadline); !st) return failed(st.error());
      continue;
    }
    if (n == 0) return failed(ErrUnexpectedEOF);
    std::size_t have = buf.size();
    buf.insert(buf.end(), peeked, peeked + n);
    Decoded<T> d = parse(std::span<const std::byte>(buf));
    if (auto* r = std::get_if<Refused>(&d)) return std::unexpected(std::move(*r));
    std::size_t take = static_cast<std::size_t>(n);
    if (auto* p = std::get_if<Parsed<T>>(&d)) take = p->consumed - have;
    if (auto st = ReadFull(fd, std::span(peeked, take), deadline); !st) return failed(st.error());
    if (auto* p = std::get_if<Parsed<T>>(&d)) return std::move(p->value);
  }
}

}  // namespace cloistra::socks5::internal
