// The SAFECOOKIE inputs a daemon controls: the cookie file (first byte: its
// length, then its bytes) and the AUTHCHALLENGE reply text (the rest). The
// hex codec must round-trip whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "controlport/conn.h"
#include "controlport/safecookie.h"
#include "controlport/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::controlport;
  if (size == 0) return 0;
  std::size_t cookieLen = std::min<std::size_t>(data[0], size - 1);
  auto cookie = ParseCookie(std::as_bytes(std::span(data + 1, cookieLen)));
  std::string_view reply(reinterpret_cast<const char*>(data) + 1 + cookieLen, size - 1 - cookieLen);
  auto challenge = ParseAuthChallenge(reply);
  if (challenge) {
    if (challenge->ServerHash.size() != kSafeCookieHashLen || challenge->ServerNonce.size() != kNonceLen) std::abort();
    if (cookie) {
      std::array<std::byte, kNonceLen> clientNonce{};
      auto want = SafeCookieHmac(kSafeCookieServerToController, *cookie, clientNonce, challenge->ServerNonce);
      (void)SafeCookieEqual(want, challenge->ServerHash);
    }
  }
  auto hex = HexDecode(reply);
  if (hex) {
    auto again = HexDecode(HexEncode(*hex));
    if (!again || *again != *hex) std::abort();
  }
  return 0;
}
