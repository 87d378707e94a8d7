// Feeds arbitrary bytes to the surrogate as a client's connection setup.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "x11/relay.h"
#include "x11/testutil/memstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::x11;
  cloistra::log::SetOutputs({});
  testing::MemoryStream client(std::string(reinterpret_cast<const char*>(data), size));
  testing::MemoryStream server;
  surrogateInstance s(0, client, server, std::make_shared<ExtensionTables>());
  (void)consumeClientConnectionSetup(s);
  return 0;
}
