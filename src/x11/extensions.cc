/*
 * Asks the host's X server for the opcodes of the allowed extensions and publishes them as one
 * shared table. queryAllowedExtensionOpcodes fills a new table over a connection of its own and
 * swaps it in under a mutex; AllowedExtensions hands out the current one. Until a query succeeds,
 * callers get a default-built table, not a null pointer.
 */
#include "x11/extensions.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>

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

// Gives -1 when no reply arrives; the caller treats that and opcode 0 alike, as not supported.
int query_extension_opcode(xcb_connection_t* connection, std::string_view name) {
  auto cookie = xcb_query_extension(connection, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
  if (reply == nullptr) return -1;
  int opcode = reply->major_opcode;
  std::free(reply);
  return opcode;
}

namespace {

// Why xcb could not connect, in words: xcb keeps only a code, so for a
// failed connection the socket is tried once more to learn the system's
// reason.
std::string connectFailure(int code, const std::string& hSock) {
  switch (code) {
    case XCB_CONN_ERROR: {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      // The path has to be shorter than sun_path, so that a zero byte from the initialisation
      // above still ends it.
      if (hSock.empty() || hSock.size() >= sizeof sa.sun_path) return "connection failed";
      hSock.copy(sa.sun_path, hSock.size());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return ErrnoError("socket").What();
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      if (rc != 0) return ErrnoError(fmt::format("connect {}", hSock), err).What();
      return fmt::format("the X server at {} ended the connection (refused authorization?)", hSock);
    }
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension xcb needs is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return fmt::format("xcb error {}", code);
  }
}

}  // namespace

Status queryAllowedExtensionOpcodes(const std::string& hDisplay, const std::string& hSock) {
  xcb_connection_t* c = xcb_connect(hDisplay.c_str(), nullptr);
  if (int code = xcb_connection_has_error(c); code != 0) {
    // xcb_connect returns an object even on failure, and it has to be released too.
    xcb_disconnect(c);
    return Fail(Errorf("failed to query X11 extensions: cannot connect to display \"{}\": {}", hDisplay,
                       connectFailure(code, hSock)));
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
  // The lock covers the swap alone, not the slow queries. A reader that took the old table keeps
  // it alive through its own pointer, and a failed connection leaves the old table in place.
  std::lock_guard l(tablesMu);
  currentTables = std::move(tables);
  return {};
}

}  // namespace cloistra::x11
