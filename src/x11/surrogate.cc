#include "x11/surrogate.h"

#include <sys/socket.h>

#include <atomic>

#include "core/log.h"
#include "net/socket.h"
#include "x11/relay.h"

namespace cloistra::x11 {
namespace {

void serveConnection(int connID, UniqueFd clientFd, const std::string& sAddr,
                     std::shared_ptr<const ExtensionTables> tables) {
  auto serverFd = net::Dial("unix", sAddr);
  if (!serverFd) return;
  // Bulk data (images one way, image replies the other) moves in fewer,
  // larger steps when the surrogate may queue more than the default; the
  // kernel caps the request at the system-wide maximum.
  int sndbuf = 4 << 20;
  ::setsockopt(serverFd->get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(clientFd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  FdStream client(clientFd.release());
  FdStream server(serverFd->release());
  surrogateInstance s(connID, client, server, std::move(tables));
  proxyConns(s);
}

}  // namespace

Result<std::unique_ptr<Surrogate>> Surrogate::Listen(std::string sAddr, std::string pSock,
                                                     std::shared_ptr<const ExtensionTables> tables) {
  auto l = TRY(net::Listener::Unix(pSock));
  std::unique_ptr<Surrogate> s(new Surrogate(std::move(sAddr), std::move(pSock), std::move(l)));
  // A connection outlives the surrogate if it must; it holds only copies.
  auto nextID = std::make_shared<std::atomic<int>>(0);
  s->l_->Serve([sAddr = s->sAddr_, tables = std::move(tables), nextID](UniqueFd c) {
    int id = nextID->fetch_add(1);
    log::Debugf("sandbox: X11: New connection: {}", id);
    serveConnection(id, std::move(c), sAddr, tables);
  });
  return s;
}

Surrogate::~Surrogate() { Close(); }

void Surrogate::Close() { l_->Close(); }

Result<std::unique_ptr<Surrogate>> launchSurrogate(const std::string& hSock, const std::string& pSock,
                                                   const std::string& hDisplay) {
  TRY(queryAllowedExtensionOpcodes(hDisplay, hSock));
  return Surrogate::Listen(hSock, pSock, AllowedExtensions());
}

}  // namespace cloistra::x11
