// Feeds arbitrary bytes through the SOCKS5 server's codecs the way the
// handshake reads them (exactly the bytes each codec asks for), and through
// the client's reply codec. Any crash, over-read or a codec asking for no
// bytes at all is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "socks5/socks5.h"

namespace {

using namespace cloistra::socks5;

// Runs one codec over `in`, reading as the handshake would. Returns the
// bytes it consumed, or nullopt when the input ran out or was refused.
template <class T, class Parse>
std::optional<std::size_t> feed(std::span<const std::byte> in, Parse parse, T* out) {
  std::size_t have = 0;
  for (;;) {
    Decoded<T> d = parse(in.first(have));
    if (auto* p = std::get_if<Parsed<T>>(&d)) {
      if (p->consumed != have) std::abort();  // consumed more or less than it asked for
      *out = std::move(p->value);
      return have;
    }
    if (std::holds_alternative<Refused>(d)) return std::nullopt;
    std::size_t need = std::get<NeedMore>(d).bytes;
    if (need == 0) std::abort();
    if (have + need > in.size()) return std::nullopt;
    have += need;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  ServerReply reply;
  (void)feed(in, ParseReply, &reply);

  std::uint8_t method = 0;
  auto n = feed(in, ParseGreeting, &method);
  if (!n) return 0;
  in = in.subspan(*n);
  if (method == kMethodUserPass) {
    AuthInfo auth;
    n = feed(in, ParseUserPass, &auth);
    if (!n) return 0;
    if (auth.Uname.empty() || auth.Passwd.empty()) std::abort();
    in = in.subspan(*n);
  }
  RequestHeader req;
  if (feed(in, ParseRequest, &req) && req.Addr.portStr.empty()) std::abort();
  return 0;
}
