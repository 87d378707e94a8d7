/*
 * Computes the hashes of the SAFECOOKIE exchange with OpenSSL and compares them, keeping no state
 * between calls.
 */
#include "controlport/safecookie.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <vector>

namespace cloistra::controlport {

SafeCookieHash SafeCookieHmac(std::string_view key, std::span<const std::byte> cookie,
                              std::span<const std::byte> clientNonce, std::span<const std::byte> serverNonce) {
  // HMAC() takes one buffer, so the three parts are joined end to end, with nothing to mark where
  // one stops.
  std::vector<unsigned char> msg;
  msg.reserve(cookie.size() + clientNonce.size() + serverNonce.size());
  for (auto part : {cookie, clientNonce, serverNonce}) {
    auto* p = reinterpret_cast<const unsigned char*>(part.data());
    msg.insert(msg.end(), p, p + part.size());
  }
  SafeCookieHash out{};
  unsigned len = 0;
  // HMAC-SHA256 fails only on a broken OpenSSL; there is no hash to return then.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

bool SafeCookieEqual(std::span<const std::byte> a, std::span<const std::byte> b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides and
  // would run past a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cloistra::controlport
