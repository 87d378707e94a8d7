// The user's custom bridge text as it reaches the daemon's configuration:
// accepted text adds only bridge lines (the keyword in any letter case, then
// a blank), never a directive of its own, and holds no control character but
// the line feeds between them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "vesk/veskrc.h"

namespace {

bool isBridgeLine(std::string_view line) {
  constexpr std::string_view kKeyword = "bridge ";
  if (line.size() <= kKeyword.size()) return false;
  for (std::size_t i = 0; i < kKeyword.size(); ++i) {
    char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (c != kKeyword[i]) return false;
  }
  return true;
}

std::set<std::string> linesOf(std::string_view text) {
  std::set<std::string> out;
  for (;;) {
    auto nl = text.find('\n');
    out.emplace(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra;
  std::string custom(reinterpret_cast<const char*>(data), size);
  config::Config cfg;
  cfg.Vesk.UseBridges = true;
  cfg.Vesk.UseCustomBridges = true;
  cfg.Vesk.CustomBridges = custom;
  auto rc = vesk::CfgToSandboxVeskrc(cfg, {});
  if (!rc) return 0;
  for (unsigned char c : custom) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  }
  const auto mine = linesOf(custom);
  for (const auto& line : linesOf(*rc)) {
    if (!line.empty() && mine.contains(line) && !isBridgeLine(line)) std::abort();
  }
  return 0;
}
