// Feeds arbitrary bytes to the surrogate as the X server's answer to a
// connection setup (first byte: the byte order the client chose).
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
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t chunk = data[0] & 0x80 ? 5 : SIZE_MAX;
  testing::MemoryStream client;
  testing::MemoryStream server(in, chunk);
  surrogateInstance s(0, client, server, std::make_shared<ExtensionTables>());
  s.byteOrder = data[0] & 1 ? ByteOrder::kBig : ByteOrder::kLittle;
  (void)consumeServerConnectionSetup(s);
  return 0;
}
