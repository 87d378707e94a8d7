// The filtering X11 proxy: a Unix-socket listener whose path a container
// binds as its X socket. Every connection to it is relayed to the real
// server, with the extensions outside the allowed tables hidden and their
// requests refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "net/listener.h"
#include "x11/extensions.h"

namespace cloistra::x11 {

// Bounds on connections whose client has not yet sent its whole setup
// request. Each holds a connection to the X server, which takes only so
// many clients: without bounds, clients that connect and say nothing would
// lock everyone else out of the display.
struct SetupBounds {
  // Connections waiting for their setup request at once; later clients
  // wait in the listen queue, in the order they came.
  std::size_t maxPending = 32;
  // How long a client may take to send its setup request.
  std::chrono::milliseconds deadline{10000};
};

class Surrogate {
 public:
  // Listens at pSock (replacing a stale socket there) and relays each
  // connection to the server socket at sAddr under `tables`. The server is
  // dialled as each client is accepted, in order; a client must then send
  // its setup request within `bounds`. The socket is the
  // launcher's user's alone (mode 0600, peers of another uid dropped), as
  // every socket the launcher offers a container.
  static Result<std::unique_ptr<Surrogate>> Listen(std::string sAddr, std::string pSock,
                                                   std::shared_ptr<const ExtensionTables> tables,
                                                   SetupBounds bounds = {});

  ~Surrogate();
  Surrogate(const Surrogate&) = delete;
  Surrogate& operator=(const Surrogate&) = delete;

  // Removes the socket file and stops accepting. Connections already
  // accepted go on until one of their sides closes. Idempotent.
  void Close();

  const std::string& SocketPath() const { return pSock_; }

 private:
  Surrogate(std::string sAddr, std::string pSock, std::unique_ptr<net::Listener> l)
      : sAddr_(std::move(sAddr)), pSock_(std::move(pSock)), l_(std::move(l)) {}

  class Slots;

  const std::string sNet_ = "unix";
  const std::string sAddr_;
  const std::string pSock_;
  std::unique_ptr<net::Listener> l_;
  std::shared_ptr<Slots> slots_;
  std::thread accept_;
  std::once_flag joined_;
};

// Queries the allowed extensions of the server of hDisplay, then listens at
// pSock and relays to the server socket hSock.
Result<std::unique_ptr<Surrogate>> launchSurrogate(const std::string& hSock, const std::string& pSock,
                                                   const std::string& hDisplay);

}  // namespace cloistra::x11
