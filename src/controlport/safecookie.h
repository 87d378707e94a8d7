// The SAFECOOKIE exchange of the daemon's control protocol, shared by the
// client and by anything that plays the daemon's side. Both sides prove they
// know the cookie file without sending it: each hash is HMAC-SHA256 over
// cookie || client nonce || server nonce, keyed with one of two fixed texts,
// so a hash meant for one direction never answers the other.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace cloistra::controlport {

inline constexpr std::size_t kCookieLen = 32;
inline constexpr std::size_t kNonceLen = 32;
inline constexpr std::size_t kSafeCookieHashLen = 32;

// Key of the hash the daemon sends (SERVERHASH=).
inline constexpr std::string_view kSafeCookieServerToController =
    "Vesk safecookie authentication server-to-controller hash";
// Key of the hash the controller sends back in AUTHENTICATE.
inline constexpr std::string_view kSafeCookieControllerToServer =
    "Vesk safecookie authentication controller-to-server hash";
static_assert(kSafeCookieServerToController.size() == 56);
static_assert(kSafeCookieControllerToServer.size() == 56);

using SafeCookieHash = std::array<std::byte, kSafeCookieHashLen>;

// HMAC-SHA256 keyed with `key` over cookie, client nonce and server nonce,
// in that order. The inputs are taken as they are; callers check lengths.
SafeCookieHash SafeCookieHmac(std::string_view key, std::span<const std::byte> cookie,
                              std::span<const std::byte> clientNonce, std::span<const std::byte> serverNonce);

// Compares two hashes in time independent of where they differ.
bool SafeCookieEqual(std::span<const std::byte> a, std::span<const std::byte> b);

}  // namespace cloistra::controlport
