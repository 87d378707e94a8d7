#include "x11/extensions.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

#include "core/log.h"

namespace cloistra::x11 {
namespace {

std::mutex tablesMu;
std::shared_ptr<const ExtensionTables> currentTables = std::make_shared<const ExtensionTables>();

}  // namespace

std::shared_ptr<const ExtensionTables> AllowedExtensions() {
  std::lock_guard l(tablesMu);
  return currentTables;
}

int query_extension_opcode(xcb_connection_t* connection, std::string_view name) {
  auto cookie = xcb_query_extension(connection, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
  if (reply == nullptr) return -1;
  int opcode = reply->major_opcode;
  std::free(reply);
  return opcode;
}

Status queryAllowedExtensionOpcodes(const std::string& hDisplay) {
  xcb_connection_t* c = xcb_connect(hDisplay.c_str(), nullptr);
  if (int code = xcb_connection_has_error(c); code != 0) {
    xcb_disconnect(c);
    return Fail(Errorf("failed to query X11 extensions: {}", code));
  }
  auto tables = std::make_shared<ExtensionTables>();
  for (std::string_view name : extensionWhitelist) {
    int opcode = query_extension_opcode(c, name);
    if (opcode < 1) {
      log::Debugf("sandbox: X11: Extension '{}' -> Not Supported", name);
      continue;
    }
    log::Debugf("sandbox: X11: Extension '{}' -> {}", name, opcode);
    tables->Add(name, static_cast<std::uint8_t>(opcode));
  }
  xcb_disconnect(c);
  std::lock_guard l(tablesMu);
  currentTables = std::move(tables);
  return {};
}

}  // namespace cloistra::x11
