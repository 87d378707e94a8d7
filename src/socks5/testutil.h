// Helpers for the tests of socket code: hex literals, socket pairs and
// listeners on loopback. Test-only; never linked into the program.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "net/socket.h"

namespace cloistra::socks5::testutil {

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// "05 01 00" or "050100"; blanks are ignored.
inline std::string Unhex(std::string_view hex) {
  std::string out, digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline std::pair<Socket, Socket> SocketPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {Socket(fds[0]), Socket(fds[1])};
}

// Everything until the peer closes (or an error).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A fresh socket path in the temporary directory, short enough for sun_path.
inline std::string TempSocketPath(std::string_view stem) {
  static std::atomic<int> seq{0};
  const char* tmp = std::getenv("TMPDIR");
  return fmt::format("{}/cloistra-{}-{}-{}.sock", tmp && *tmp ? tmp : "/tmp", stem, ::getpid(), seq++);
}

inline Socket ListenUnix(const std::string& path) {
  ::unlink(path.c_str());
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(s.get(), 16) != 0) std::abort();
  return s;
}

// A listener on 127.0.0.1 with a port the kernel chose.
inline std::pair<Socket, std::uint16_t> ListenTcpLoopback() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&in), len) != 0 || ::listen(s.get(), 16) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    std::abort();
  }
  return {std::move(s), ntohs(in.sin_port)};
}

}  // namespace cloistra::socks5::testutil
