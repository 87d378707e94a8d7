// Listening sockets for the surrogates: unix sockets that only the
// launcher's own user may use, and TCP on loopback.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace cloistra::net {

// A listening socket with its accept thread. Close (or destruction) stops
// accepting, removes a unix socket file that is still the one it bound, and
// waits for the accept thread; connections already handed out are not
// touched.
class Listener {
 public:
  using Handler = std::function<void(UniqueFd)>;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts accepting; each connection goes to `handler` on a pooled thread
  // (core's shared ThreadPool, so a short connection costs no thread
  // start): the thread that accepted it, which first hands the accepting on
  // to another pooled thread, so a new connection is served without waiting
  // for a thread to wake. `onEnd` runs on the accepting thread when
  // accepting stops for good, with the error that stopped it (a normal Close
  // included); the listener is closed by then. Running out of descriptors or
  // memory is not such an end: accepting pauses and backs off, up to a
  // second at a time.
  void Serve(Handler handler, std::function<void(const Error&)> onEnd = {});
  // For a connection that comes while the process is out of descriptors:
  // one descriptor is kept in reserve and given up to accept it, and the
  // connection goes to `handler` (on a pooled thread) to be told that it
  // cannot be served, instead of waiting unanswered in the queue. The
  // reserve is taken again once that connection is done. Call before Serve.
  void ServeShortages(Handler handler);
  void Close();
  // Accepts one connection on the caller's thread, for callers that run
  // their own loop instead of Serve; fails once the listener is closed.
  // Peers are checked as with Serve.
  Result<UniqueFd> Accept();
  const std::string& Path() const { return path_; }
  // "host:port" of a TCP listener, the path of a unix one.
  std::string Address() const;

  // A unix stream listener at `path`, replacing a socket left there by a
  // server that is gone; a socket something still listens on and a file
  // that is not a socket are refused and left as they are. The
  // socket is made with mode 0600 inside a fresh directory of mode 0700 next
  // to `path` and only then moved to `path`, so it is never open to anyone
  // else, whatever the directory at `path` lets through; a missing directory
  // is made with mode 0700. Peers whose uid is not ours are dropped at accept
  // (SO_PEERCRED).
  static Result<std::unique_ptr<Listener>> Unix(const std::string& path);
  // A TCP listener on "host:port" (numeric host).
  static Result<std::unique_ptr<Listener>> Tcp(std::string_view hostPort);

 private:
  Listener(UniqueFd fd, UniqueFd wake, std::string path);
  struct Serving;
  // Accepts on the calling thread until a connection comes in, then hands
  // the accepting on and serves that connection.
  void lead(std::shared_ptr<Serving> s);
  // One accepted connection from a peer that passed the check; an empty
  // descriptor when the accept failed for the moment (errno tells why), an
  // error when accepting is over.
  Result<UniqueFd> acceptOne(std::chrono::milliseconds& backoff, bool* viaReserve = nullptr);
  // Waits for the listener to be readable (or for `timeout`); false once it
  // is closed.
  bool waitReadable(int timeoutMs);
  // Closes for new connections; safe from the accept thread itself.
  void stopAccepting();

  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that Close writes to, waking every wait
  std::string path_;
  uid_t uid_;  // the only peer a unix listener lets in
  // The socket file as bound, so that Close removes it only while it is
  // still ours and not a later listener's at the same path.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Serving> serving_;  // set by Serve
  struct Reserve;
  std::shared_ptr<Reserve> reserve_;  // set by ServeShortages
  Handler shortage_;
};

}  // namespace cloistra::net
