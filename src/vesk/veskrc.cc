#include "vesk/veskrc.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/random.h"
#include "core/text.h"
#include "data/asset.h"

namespace cloistra::vesk {
namespace {

std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// splitmix64: tiny, well mixed, and fully defined here, so a stored seed
// gives the same bridge order on every build and platform.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

bool hasControlChar(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The daemon reads its configuration line by line: a line feed (or any other
// control character) inside a user's value would let that value add
// directives of its own, so such values are refused instead of written.
Status checkValue(std::string_view what, std::string_view v) {
  if (hasControlChar(v)) return Fail(Errorf("vesk: {} contains a control character", what));
  return {};
}

// The keyword in any letter case and a blank: the validation of custom
// bridges keeps a line the user began with it as typed, and the daemon
// matches keywords without regard to case.
bool isBridgeLine(std::string_view line) {
  constexpr std::string_view kKeyword = "bridge ";
  return line.size() > kKeyword.size() && EqualFoldASCII(line.substr(0, kKeyword.size()), kKeyword);
}

// Custom bridges arrive normalised into bridge lines joined by LF; a line
// that is anything else would be a directive of its own.
Status checkBridgeLines(std::string_view what, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty()) {
      TRY(checkValue(what, line));
      if (!isBridgeLine(line)) return Fail(Errorf("vesk: {} holds a line that is not a bridge line", what));
    }
    start = end + 1;
  }
  return {};
}

Result<std::int64_t> drawSeed() {
  for (;;) {
    std::uint8_t b[8];
    TRY(FillRandom(std::as_writable_bytes(std::span(b))));
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    auto seed = static_cast<std::int64_t>(v & 0x7fffffffffffffffULL);
    if (seed != 0) return seed;  // 0 means "none drawn yet"
  }
}

Result<std::string> bridgeSection(config::Config& cfg, const BridgeTable& bridges) {
  auto& v = cfg.Vesk;
  std::vector<std::string> entries;
  entries.push_back(TRY(data::Asset("veskrc-bridges")));
  if (v.UseCustomBridges) {
    TRY(checkBridgeLines("the custom bridges", v.CustomBridges));
    entries.push_back(v.CustomBridges);
  } else {
    if (v.InternalBridgeSeed == 0) {
      v.SetInternalBridgeSeed(TRY(drawSeed()));
      TRY(cfg.Sync());
    }
    auto it = bridges.find(v.InternalBridgeType);
    if (it != bridges.end()) {
      const auto& lines = it->second;
      for (std::size_t i : bridgeOrder(v.InternalBridgeSeed, lines.size())) {
        TRY(checkBridgeLines("a built-in bridge line", lines[i]));
        entries.push_back(lines[i]);
      }
    }
  }
  return fmt::format("\n{}\n", fmt::join(entries, "\n"));
}

Result<std::string> proxySection(const config::Vesk& v) {
  TRY(checkValue("the proxy address", v.ProxyAddress));
  TRY(checkValue("the proxy port", v.ProxyPort));
  TRY(checkValue("the proxy user name", v.ProxyUsername));
  TRY(checkValue("the proxy password", v.ProxyPassword));
  // An IPv6 address is bracketed, or the daemon would read its last group
  // as the port.
  bool v6 = v.ProxyAddress.find(':') != std::string::npos && v.ProxyAddress.front() != '[';
  std::string addr = (v6 ? "[" + v.ProxyAddress + "]" : v.ProxyAddress) + ":" + v.ProxyPort;
  bool auth = !v.ProxyUsername.empty() && !v.ProxyPassword.empty();
  std::vector<std::string> lines;
  if (v.ProxyType == "HTTP(S)") {
    lines.push_back("HTTPSProxy " + addr);
    if (auth) lines.push_back("HTTPSProxyAuthenticator " + v.ProxyUsername + ":" + v.ProxyPassword);
  } else if (v.ProxyType == "SOCKS 4") {
    lines.push_back("Socks4Proxy " + addr);
  } else if (v.ProxyType == "SOCKS 5") {
    lines.push_back("Socks5Proxy " + addr);
    if (auth) {
      lines.push_back("Socks5ProxyUsername " + v.ProxyUsername);
      lines.push_back("Socks5ProxyPassword " + v.ProxyPassword);
    }
  } else {
    return Fail(Errorf("vesk: Unsupported proxy type: {}", v.ProxyType));
  }
  return fmt::format("\n{}\n", fmt::join(lines, "\n"));
}

}  // namespace

std::vector<std::size_t> bridgeOrder(std::int64_t seed, std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  SplitMix64 rng{static_cast<std::uint64_t>(seed)};
  for (std::size_t i = n; i > 1; --i) {  // Fisher-Yates
    std::size_t j = static_cast<std::size_t>(rng.Next() % i);
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

std::string hashControlPassword(std::string_view password, std::span<const std::uint8_t, 8> salt) {
  constexpr std::uint8_t kCodedCount = 0x60;
  constexpr std::size_t kCount = std::size_t{16 + (kCodedCount & 15)} << ((kCodedCount >> 4) + 6);
  std::string block(reinterpret_cast<const char*>(salt.data()), salt.size());
  block.append(password);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // Salt and password are repeated until kCount bytes went in (at least
  // once, should the pair itself be longer).
  std::size_t left = std::max(kCount, block.size());
  while (left > 0) {
    std::size_t n = std::min(left, block.size());
    EVP_DigestUpdate(ctx, block.data(), n);
    left -= n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);

  std::vector<std::uint8_t> out(salt.begin(), salt.end());
  out.push_back(kCodedCount);
  out.insert(out.end(), digest, digest + len);
  return "16:" + hexOf(out);
}

Result<std::string> randomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  TRY(FillRandom(std::as_writable_bytes(std::span(b))));
  return hexOf(b);
}

Result<std::string> CfgToSandboxVeskrc(config::Config& cfg, const BridgeTable& bridges) {
  std::string rc = TRY(data::Asset("veskrc"));
  if (cfg.Vesk.UseBridges) rc += TRY(bridgeSection(cfg, bridges));
  if (cfg.Vesk.UseProxy) rc += TRY(proxySection(cfg.Vesk));

  auto password = randomHex(16);
  if (!password) return Fail(Wrapf(password.error(), "vesk: Failed to generate a password: {}", password.error()));
  std::array<std::uint8_t, 8> salt;
  if (auto s = FillRandom(std::as_writable_bytes(std::span(salt))); !s) return Fail(Wrapf(s.error(), "vesk: Failed to hash password: {}", s.error()));

  rc += "\nHashedControlPassword ";
  rc += hashControlPassword(*password, salt);
  cfg.Vesk.CtrlPassword = std::move(*password);
  return rc;
}

}  // namespace cloistra::vesk
