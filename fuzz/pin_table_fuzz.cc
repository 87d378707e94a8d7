// The pin table parser, the store's lookup and the failure report built
// from whatever the table held: the report must always be valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hpkp/hpkp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cloistra::hpkp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  MemStorage s;
  if (!LoadPinTable(s, in)) return 0;
  auto doc = nlohmann::json::parse(in);
  for (const auto& [host, pins] : doc.items()) {
    auto h = s.Lookup(host);
    if (!h || !h->Permanent) std::abort();
    auto sub = s.Lookup("a." + host);
    (void)sub;
    auto report = NewPinFailure(host, 443, h, ConnectionState{host, {}, {}}, 0);
    if (!report) std::abort();
    auto back = nlohmann::json::parse(report->first.JSON(), nullptr, false);
    if (back.is_discarded() || back["hostname"] != host || back["known-pins"].size() != pins.size()) std::abort();
  }
  return 0;
}
