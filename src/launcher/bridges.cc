/*
 * Normalises pasted bridge text into newline-separated lines that start with the Bridge keyword,
 * classifying each by its first word and failing the whole text at the first line rejected.
 */
#include "launcher/bridges.h"

#include <arpa/inet.h>

#include <vector>

#include "core/text.h"
#include "net/socket.h"
#include "launcher/tables.h"

namespace cloistra::ui {
namespace {

bool isIPLiteral(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only the parse result
  // matters.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Always returns at least one piece, so words[0] exists below. Adjacent separators give empty
// pieces: "a  b" becomes "a", "", "b". The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t n = s.find(sep);
    out.push_back(s.substr(0, n));
    if (n == std::string_view::npos) return out;
    s.remove_prefix(n + 1);
  }
}

}  // namespace

Result<std::string> ValidateBridgeLines(std::string_view text) {
  std::string out;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string_view> words = split(line, ' ');
    std::string w1(words[0]);
    std::string kept;
    if (EqualFoldASCII(w1, "bridge")) {
      kept = std::string(line);
    } else {
      if (auto hp = net::SplitHostPort(w1)) {
        if (!isIPLiteral(hp->first)) return Fail(Errorf("invalid Bridge IP/port: {}", w1));
      } else if (isIPLiteral(w1)) {
        // Caught here, a bare address is reported as lacking a port instead of as an unknown
        // transport.
        return Fail(Errorf("invalid Bridge: '{}', missing port", line));
      } else {
        if (!Tables().Bridges.contains(w1)) {
          return Fail(Errorf("invalid Bridge: '{}', unknown transport: {}", line, w1));
        }
        if (words.size() < 2) return Fail(Errorf("invalid Bridge: '{}', missing IP", line));
        auto addr = net::SplitHostPort(words[1]);
        if (!addr) return Fail(Errorf("invalid Bridge: '{}', bad IP/port", line));
        if (!isIPLiteral(addr->first)) return Fail(Errorf("invalid Bridge: '{}'", line));
      }
      kept = "Bridge " + std::string(line);
    }
    if (!out.empty()) out += '\n';
    out += kept;
  }
  // Blank input succeeds with an empty string.
  return out;
}

}  // namespace cloistra::ui
