// Sockets for the surrogates: listeners that only the launcher's own user
// may use, direct dials, and the byte relay between two connections.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/fd.h"

namespace cloistra::vesk {

// An owned descriptor, closed on destruction.
using Fd = UniqueFd;

// A listening socket with its accept thread. Close (or destruction) stops
// accepting, removes a unix socket file and waits for the accept thread;
// connections already handed out are not touched.
class Listener {
 public:
  using Handler = std::function<void(Fd)>;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts accepting; each connection goes to `handler` on a thread of its
  // own (from the shared pool, so a short connection costs no thread start).
  // `onEnd` runs on the accept thread when accepting stops for good, with
  // the error that stopped it (a normal Close included); the listener is
  // closed by then.
  void Serve(Handler handler, std::function<void(const Error&)> onEnd = {});
  void Close();
  // Accepts one connection on the caller's thread, for callers that run
  // their own loop instead of Serve; fails once the listener is closed.
  Result<Fd> Accept();
  const std::string& Path() const { return path_; }
  // "host:port" of a TCP listener, the path of a unix one.
  std::string Address() const;

  // A unix stream listener at `path`, replacing a file left there. Peers
  // whose uid is not ours are dropped at accept (SO_PEERCRED), whatever the
  // file's mode lets through.
  static Result<std::unique_ptr<Listener>> Unix(const std::string& path);
  // A TCP listener on "host:port" (numeric host).
  static Result<std::unique_ptr<Listener>> Tcp(std::string_view hostPort);

 private:
  Listener(int fd, std::string path, bool checkPeer);
  void acceptLoop(Handler handler, std::function<void(const Error&)> onEnd);
  // Closes for new connections; safe from the accept thread itself.
  void stopAccepting();

  Fd fd_;
  std::string path_;
  bool checkPeer_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
  std::once_flag joined_;
};

// Connects to network "unix" (a path) or "tcp" (numeric "host:port").
Result<Fd> Dial(std::string_view network, std::string_view address);

// Relays bytes both ways on the calling thread until either direction ends,
// then shuts both connections down. Both are made non-blocking.
void copyLoop(int a, int b);

// Writes all of `data`, giving up (and failing) after `timeout` of no progress.
Status writeAllFor(int fd, std::string_view data, std::chrono::milliseconds timeout);
// Writes all of `data`, blocking as long as it takes.
Status writeAll(int fd, std::string_view data);

}  // namespace cloistra::vesk
