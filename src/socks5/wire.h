// Reading one message through a codec of socks5.h, shared by the server and
// the client side. Internal to the library.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "socks5/socks5.h"

namespace cloistra::socks5::internal {

// Feeds the codec and reads exactly the bytes it asks for, so nothing after
// the message is consumed from the stream. A read failure comes back as a
// refusal with kGeneralFailure.
template <class T, class Parse>
std::expected<T, Refused> readMessage(int fd, Deadline deadline, Parse parse) {
  std::vector<std::byte> buf;
  for (;;) {
    Decoded<T> d = parse(std::span<const std::byte>(buf));
    if (auto* p = std::get_if<Parsed<T>>(&d)) return std::move(p->value);
    if (auto* r = std::get_if<Refused>(&d)) return std::unexpected(std::move(*r));
    std::size_t have = buf.size();
    buf.resize(have + std::get<NeedMore>(d).bytes);
    if (auto st = ReadFull(fd, std::span(buf).subspan(have), deadline); !st) {
      return std::unexpected(Refused{st.error(), kGeneralFailure});
    }
  }
}

}  // namespace cloistra::socks5::internal
