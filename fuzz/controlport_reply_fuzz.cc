// Feeds arbitrary bytes to the control-port reply decoder as a broken or
// hostile daemon would send them, reply after reply, and through the
// PROTOCOLINFO and SOCKS listener parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controlport/conn.h"
#include "controlport/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::controlport;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto r = DecodeResponse(in);
    if (!r || !r->has_value()) break;
    Response resp = std::move((*r)->resp);
    in.remove_prefix((*r)->consumed);
    (void)ParseSocksListener(resp);
    (void)ParseProtocolInfo(std::move(resp));
  }
  return 0;
}
