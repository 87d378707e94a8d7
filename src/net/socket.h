// Stream sockets with deadlines: connecting to a unix-domain path or a
// numeric TCP address, and exact reads and full writes that give up at a
// point in time. The deadline lives with each call, not on the socket, so
// nothing is left behind on the descriptor when a negotiation ends.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/chan.h"
#include "core/error.h"
#include "core/fd.h"

namespace cloistra::net {

// No deadline means wait for ever.
using Deadline = std::optional<Clock::time_point>;

// A read or write that did not finish before its deadline.
extern const Error& ErrTimeout;
// The peer closed the stream before the bytes asked for arrived.
extern const Error& ErrUnexpectedEOF;

// Splits "host:port" or "[v6]:port"; the brackets are removed from the host.
// A bare IPv6 address without brackets is refused (its last group would
// pass for a port).
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostPort);

// A socket address made from a network ("unix" or "tcp") and an address
// as Dial takes them.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
};
Result<SocketAddress> ParseAddress(std::string_view network, std::string_view address);

// Connects a close-on-exec, blocking stream socket. `network` is "unix"
// (address: a socket path) or "tcp" (address: numeric IPv4 "a.b.c.d:port" or
// IPv6 "[addr]:port"; names are refused, so connecting never resolves or
// leaks a name). TCP connections carry small messages both ways, so Nagle's
// delay is off. Without a deadline the connect blocks as long as the kernel
// lets it.
Result<UniqueFd> Dial(std::string_view network, std::string_view address, Deadline deadline = std::nullopt);

// Waits until a read (or, with forWrite, a write) on `fd` would not block.
Status WaitReady(int fd, bool forWrite, Deadline deadline);

// Reads exactly out.size() bytes. A stream that ends early gives
// ErrUnexpectedEOF, a passed deadline ErrTimeout.
Status ReadFull(int fd, std::span<std::byte> out, Deadline deadline = std::nullopt);

// Writes all of `data`; a passed deadline gives ErrTimeout without writing
// more, a peer that has gone an error value (never SIGPIPE).
Status WriteAll(int fd, std::span<const std::byte> data, Deadline deadline = std::nullopt);
Status WriteAll(int fd, std::string_view data, Deadline deadline = std::nullopt);

}  // namespace cloistra::net
