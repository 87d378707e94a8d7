// Readers of the daemon's stream events and circuit list, for the circuit
// monitor, as pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cloistra::surrogates {

// The circuit id of a one-line "STREAM <id> SENTCONNECT <circuit> ..." event
// text, or nothing for every other event.
std::optional<std::uint64_t> sentConnectCircuit(std::string_view reply, std::size_t rawLines);

struct CircuitList {
  std::vector<std::string> circs;
  std::set<std::uint64_t> ids;
};

// The browser's circuits in the raw lines of a circuit-status reply: those
// whose SOCKS_PASSWORD ends with `tagSuffix`, with the suffix taken off
// again. Nothing when the reply has fewer than three raw lines (an error or
// an empty list), which keeps the previous list.
std::optional<CircuitList> filterCircuitStatus(const std::vector<std::string>& rawLines, std::string_view tagSuffix);

}  // namespace cloistra::surrogates
