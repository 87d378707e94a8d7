// The X extensions sandboxed clients may use, and the major opcodes under
// which the real server offers them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

typedef struct xcb_connection_t xcb_connection_t;

namespace cloistra::x11 {

// Extensions harmless enough to leave visible; every other one (MIT-SHM,
// XTEST, RECORD, ...) is hidden and its requests are refused.
inline constexpr std::array<std::string_view, 13> extensionWhitelist = {
    "BIG-REQUESTS", "Composite", "DAMAGE", "GLX",      "Generic Event Extension", "RANDR",    "RENDER",
    "SHAPE",        "SYNC",      "XFIXES", "XINERAMA", "XInputExtension",         "XKEYBOARD"};

// The whitelisted extensions one server offers, both ways round.
struct ExtensionTables {
  std::map<std::uint8_t, std::string> extensionOpFwdMap;
  std::map<std::string, std::uint8_t, std::less<>> extensionOpRevMap;

  void Add(std::string_view name, std::uint8_t opcode) {
    extensionOpFwdMap[opcode] = std::string(name);
    extensionOpRevMap[std::string(name)] = opcode;
  }
  bool AllowsOpcode(std::uint8_t opcode) const { return extensionOpFwdMap.contains(opcode); }
  bool AllowsName(std::string_view name) const { return extensionOpRevMap.contains(name); }
};

// The tables of the most recent queryAllowedExtensionOpcodes (empty before
// the first). A snapshot: a later query replaces the tables for the next
// caller and leaves this one as it was.
std::shared_ptr<const ExtensionTables> AllowedExtensions();

// Asks the server of `hDisplay` for the whitelisted extensions and replaces
// the process-wide tables with what it offers. The connection takes its
// authorization from this process's environment. `hSock` is the display's
// socket, tried again when the connection fails to tell the reason.
Status queryAllowedExtensionOpcodes(const std::string& hDisplay, const std::string& hSock);

// The major opcode the server gives for `name` (0 for an extension it
// lacks), or -1 when the query failed.
int query_extension_opcode(xcb_connection_t* connection, std::string_view name);

}  // namespace cloistra::x11
