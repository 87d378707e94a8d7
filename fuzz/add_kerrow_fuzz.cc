// The ADD_KERROW reply as a hostile daemon sends it (first byte 0), the
// base64 key blob it carries (1), and the DER key inside (2).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "controlport/kerrow.h"
#include "controlport/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::controlport;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = DecodeResponse(in);
      if (r && r->has_value()) (void)ParseAddKerrowReply(std::move((*r)->resp), true);
      break;
    }
    case 1: {
      Response resp;
      resp.Data = {"ServiceID=abc", "PrivateKey=RSA1024:" + std::string(in)};
      (void)ParseAddKerrowReply(std::move(resp), true);
      break;
    }
    default:
      (void)DecodePrivateKeyDER(std::as_bytes(std::span(data + 1, size - 1)));
  }
  return 0;
}
