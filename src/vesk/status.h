// Readers of the daemon's status texts: bootstrap progress, stream events and
// the circuit list, as pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cloistra::vesk {

// Fields at white space outside double quotes; quotes stay in the fields and
// empty fields are dropped.
std::vector<std::string> splitQuoted(std::string_view text);

struct BootstrapStatus {
  bool finished = false;
  int percent = 0;
  // Set (without its quotes) only when both PROGRESS= and SUMMARY= were
  // present and non-empty: the text to show the user.
  std::optional<std::string> summary;
};

// Reads a status text such as `NOTICE BOOTSTRAP PROGRESS=10 TAG=x SUMMARY="..."`.
BootstrapStatus parseBootstrapStatus(std::string_view text);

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

}  // namespace cloistra::vesk
