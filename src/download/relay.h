// Hands libcurl connections that a dial function opened. libcurl insists on
// connecting its sockets itself (this version ignores a socket reported as
// already connected), so it connects to a private abstract unix socket and
// each accepted connection is spliced to a freshly dialled stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "hpkp/dialer.h"

namespace cloistra::download {

class DialRelay {
 public:
  // Listens on a fresh abstract name; `address` ("host:port", host
  // unresolved) is what every accepted connection dials.
  static Result<std::unique_ptr<DialRelay>> Start(hpkp::DialFunc dial, std::string address);
  ~DialRelay();  // ends every connection
  DialRelay(const DialRelay&) = delete;
  DialRelay& operator=(const DialRelay&) = delete;

  // The abstract socket name (without the leading NUL) to connect to.
  const std::string& Name() const { return name_; }
  // The error of the last failed dial, if any.
  std::optional<Error> DialError() const;
  // Cuts every connection at once (a cancel).
  void Abort();

 private:
  DialRelay(hpkp::DialFunc dial, std::string address, int fd, std::string name)
      : dial_(std::move(dial)), address_(std::move(address)), listenFd_(fd), name_(std::move(name)) {}
  void acceptLoop();
  void pump(int from, int to);

  hpkp::DialFunc dial_;
  std::string address_;
  int listenFd_;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::optional<Error> dialError_;
  std::vector<int> fds_;  // every accepted and dialled descriptor
  std::vector<std::thread> pumps_;
};

}  // namespace cloistra::download
