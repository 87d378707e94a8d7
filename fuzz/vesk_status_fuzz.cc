// The daemon's status texts: a bootstrap status line, a stream event, and
// the lines of a circuit-status reply (the input split at newlines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "surrogates/circuit_status.h"
#include "vesk/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::vesk;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto b = parseBootstrapStatus(in);
  if (b.finished && !b.summary) std::abort();
  std::vector<std::string> lines;
  for (std::string_view rest = in;;) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  (void)cloistra::surrogates::sentConnectCircuit(in, lines.size());
  auto list = cloistra::surrogates::filterCircuitStatus(lines, ":cloistra:0123456789abcdef0123456789abcdef");
  if (list && list->ids.size() > list->circs.size()) std::abort();
  return 0;
}
