// Feeds arbitrary bytes to the control-port surrogate's command reader and
// filter, as a browser connection would send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "surrogates/ctrl_filter.h"

namespace {

class Backend : public cloistra::surrogates::CtrlBackend {
 public:
  bool MonitorEnabled() const override { return true; }
  const std::string& VeskVersion() const override { return version_; }
  std::optional<std::vector<std::string>> GetInfo(const std::string& key) override {
    return std::vector<std::string>{"250-" + key + "=x", "250 OK"};
  }
  std::optional<std::vector<std::string>> GetConf(const std::string&) override { return std::nullopt; }
  bool NewNym() override { return true; }
  std::vector<std::string> CircuitStatus() override { return {"7 BUILT"}; }
  void Subscribe(bool) override {}

 private:
  std::string version_ = "1";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::surrogates;
  Backend b;
  CtrlSession s(b);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A small limit reaches the oversize path with small inputs too.
  const std::size_t limit = size > 0 && (data[0] & 1) ? 64 : kMaxCommandLine;
  while (true) {
    LineRead r = nextCommandLine(in, limit);
    if (r.kind != LineRead::kLine) break;
    auto step = s.Handle(r.line);
    if (step.close) break;
    in.remove_prefix(r.consumed);
  }
  return 0;
}
