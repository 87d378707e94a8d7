#include "vesk/status.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace cloistra::vesk {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

template <class Int>
std::optional<Int> parseDecimal(std::string_view s) {
  Int v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> splitQuoted(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && isSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

BootstrapStatus parseBootstrapStatus(std::string_view text) {
  constexpr std::string_view kPrefix = "NOTICE BOOTSTRAP ";
  BootstrapStatus st;
  if (!text.starts_with(kPrefix)) return st;
  std::string progress, summary;
  for (auto& f : splitQuoted(text.substr(kPrefix.size()))) {
    std::string_view v = f;
    if (v.starts_with("PROGRESS=")) {
      progress = v.substr(9);
    } else if (v.starts_with("SUMMARY=")) {
      v.remove_prefix(8);
      if (v.starts_with('"')) v.remove_prefix(1);
      if (v.ends_with('"')) v.remove_suffix(1);
      summary = v;
    }
  }
  st.percent = parseDecimal<int>(progress).value_or(0);
  if (!progress.empty() && !summary.empty()) {
    st.summary = summary;
    st.finished = progress == "100";
  }
  return st;
}

std::optional<std::uint64_t> sentConnectCircuit(std::string_view reply, std::size_t rawLines) {
  if (rawLines > 1) return std::nullopt;
  auto f = splitQuoted(reply);
  if (f.size() <= 3 || f[0] != "STREAM" || f[2] != "SENTCONNECT") return std::nullopt;
  return parseDecimal<std::uint64_t>(f[3]);
}

std::optional<CircuitList> filterCircuitStatus(const std::vector<std::string>& rawLines, std::string_view tagSuffix) {
  if (rawLines.size() < 3) return std::nullopt;
  const std::string marker = fmt::format("{}\"", tagSuffix);
  CircuitList list;
  for (const auto& raw : rawLines) {
    if (raw == "." || raw == "250 OK" || raw == "250+circuit-status=") continue;
    auto fields = splitQuoted(raw);
    if (fields.empty()) continue;
    auto id = parseDecimal<std::uint64_t>(fields[0]);
    if (!id) continue;
    bool mine = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::string& f = fields[i];
      if (f.starts_with("SOCKS_PASSWORD=\"") && f.size() >= 16 + marker.size() && f.ends_with(marker)) {
        f.resize(f.size() - marker.size());
        f.push_back('"');
        mine = true;
        break;
      }
    }
    if (!mine) continue;
    list.circs.push_back(fmt::format("{}", fmt::join(fields, " ")));
    list.ids.insert(*id);
  }
  return list;
}

}  // namespace cloistra::vesk
