// The filtering X11 proxy: a Unix-socket listener whose path a container
// binds as its X socket. Every connection to it is relayed to the real
// server, with the extensions outside the allowed tables hidden and their
// requests refused.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "x11/extensions.h"

namespace cloistra::x11 {

class Surrogate {
 public:
  // Listens at pSock (replacing any file there) and relays each connection
  // to the server socket at sAddr under `tables`.
  static Result<std::unique_ptr<Surrogate>> Listen(std::string sAddr, std::string pSock,
                                                   std::shared_ptr<const ExtensionTables> tables);

  ~Surrogate();
  Surrogate(const Surrogate&) = delete;
  Surrogate& operator=(const Surrogate&) = delete;

  // Removes the socket file and stops accepting. Connections already
  // accepted go on until one of their sides closes. Idempotent.
  void Close();

  const std::string& SocketPath() const { return pSock_; }

 private:
  Surrogate(std::string sAddr, std::string pSock, std::shared_ptr<const ExtensionTables> tables, int l, int wake);
  void acceptLoop();

  const std::string sNet_ = "unix";
  const std::string sAddr_;
  const std::string pSock_;
  const std::shared_ptr<const ExtensionTables> tables_;
  int l_;  // the accept thread closes it early when accepting fails for good
  int wake_;  // eventfd that tells the accept thread to stop
  // The socket file as bound, so that Close removes it only while it is
  // still ours and not a later surrogate's at the same path.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> closed_{false};
  std::thread acceptThread_;
};

// A connected Unix stream socket to `path` (close-on-exec).
Result<int> DialUnix(const std::string& path);

// Queries the allowed extensions of the server of hDisplay, then listens at
// pSock and relays to the server socket hSock.
Result<std::unique_ptr<Surrogate>> launchSurrogate(const std::string& hSock, const std::string& pSock,
                                                   const std::string& hDisplay);

}  // namespace cloistra::x11
