// Feeds arbitrary bytes to the surrogate's two relays: as a client's
// request stream (first byte: the byte order), then as the server's
// messages against the rewrites the requests scheduled.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "x11/relay.h"
#include "x11/testutil/memstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::x11;
  if (size == 0) return 0;
  cloistra::log::SetOutputs({});
  static const auto tables = [] {
    auto t = std::make_shared<ExtensionTables>();
    t->Add("BIG-REQUESTS", 133);
    t->Add("RENDER", 139);
    return t;
  }();
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small reads as well as whole ones, so messages split across reads.
  std::size_t chunk = data[0] & 0x80 ? 7 : SIZE_MAX;
  testing::MemoryStream client(in, chunk);
  testing::MemoryStream server(in, chunk);
  surrogateInstance s(0, client, server, tables);
  s.byteOrder = data[0] & 1 ? ByteOrder::kBig : ByteOrder::kLittle;
  s.injectDelay = std::chrono::milliseconds(0);
  (void)relayClientRequests(s);
  (void)relayServerReplies(s);
  return 0;
}
