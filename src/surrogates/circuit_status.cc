/*
 * Parses daemon text without keeping state: one function takes the circuit id from a stream event,
 * the other reduces a circuit-status reply to the entries whose password carries a given suffix.
 * Both split lines into fields and use the same strict number parser.
 */
#include "surrogates/circuit_status.h"

#include <charconv>

#include <fmt/format.h>

#include "controlport/text.h"

namespace cloistra::surrogates {
namespace {

std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  std::uint64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be digits: "7x" stops early and is refused, as are an empty field and a
  // value past 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> sentConnectCircuit(std::string_view reply, std::size_t rawLines) {
  if (rawLines > 1) return std::nullopt;
  auto f = controlport::SplitFields(reply);
  if (f.size() <= 3 || f[0] != "STREAM" || f[2] != "SENTCONNECT") return std::nullopt;
  return parseDecimal(f[3]);
}

std::optional<CircuitList> filterCircuitStatus(const std::vector<std::string>& rawLines, std::string_view tagSuffix) {
  if (rawLines.size() < 3) return std::nullopt;
  const std::string marker = fmt::format("{}\"", tagSuffix);
  CircuitList list;
  for (const auto& raw : rawLines) {
    if (raw == "." || raw == "250 OK" || raw == "250+circuit-status=") continue;
    auto fields = controlport::SplitFields(raw);
    if (fields.empty()) continue;
    auto id = parseDecimal(fields[0]);
    if (!id) continue;
    bool mine = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::string& f = fields[i];
      // 16 is the length of the prefix up to and including its opening quote; the size check keeps
      // prefix and marker from overlapping.
      if (f.starts_with("SOCKS_PASSWORD=\"") && f.size() >= 16 + marker.size() && f.ends_with(marker)) {
        // The marker includes the closing quote, so that is put back: with suffix ":t", "p:t" in
        // quotes becomes "p" in quotes.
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

}  // namespace cloistra::surrogates
