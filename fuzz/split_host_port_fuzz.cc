// "host:port" as dial addresses carry it: a split address joins again (in
// brackets where the host needs them) to one that splits the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cloistra::net::SplitHostPort;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto split = SplitHostPort(in);
  if (!split) return 0;
  const auto& [host, port] = *split;
  bool brackets = host.find(':') != std::string::npos || host.starts_with('[');
  std::string joined = (brackets ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto again = SplitHostPort(joined);
  if (!again || *again != *split) std::abort();
  return 0;
}
