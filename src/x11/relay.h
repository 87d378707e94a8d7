// One proxied X11 connection: the two connection setups and the two relays
// that filter the client's requests and the server's answers. The relays
// work over Stream, so the same code runs on sockets and, in tests and
// fuzzing, on memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/chan.h"
#include "core/error.h"
#include "x11/extensions.h"
#include "x11/wire.h"

namespace cloistra::x11 {

// The peer closed its side (or it was shut down) before a whole message.
extern const Error& ErrConnectionClosed;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, at most buf.size() bytes; 0 means end of stream.
  virtual Result<std::size_t> ReadSome(std::span<std::byte> buf) = 0;
  // Writes all of `data`; a short write is an error.
  virtual Status WriteAll(Bytes data) = 0;
  // Ends both directions, waking a reader blocked in another thread.
  virtual void Shutdown() = 0;
  // Moves at least 1 and at most n bytes to `to` without copying them
  // through user space, waiting for them as ReadSome does; nullopt when
  // the two streams cannot do that (the caller then reads and writes).
  virtual Result<std::optional<std::size_t>> SpliceTo(Stream& to, std::size_t n);
};

// A connected socket; owns the descriptor.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<std::size_t> ReadSome(std::span<std::byte> buf) override;
  Status WriteAll(Bytes data) override;
  void Shutdown() override;
  Result<std::optional<std::size_t>> SpliceTo(Stream& to, std::size_t n) override;
  // As SpliceTo, but moves only what has arrived: 0 when nothing has.
  Result<std::optional<std::size_t>> SpliceAvailable(FdStream& to, std::size_t n);
  int Fd() const { return fd_; }

 private:
  Result<std::optional<std::size_t>> splice(FdStream& to, std::size_t n, unsigned flags);

  int fd_;
  // The kernel buffer that splicing goes through, made on first use; empty
  // between calls.
  int pipe_[2] = {-1, -1};
};

// A reply the client gets instead of the server's.
struct replyRewrite {
  std::uint16_t seq;
  Message32 body;
  std::string descr;
};

// A refusal for the client, waiting for its moment.
struct injection {
  Message32 msg;
  std::uint16_t seq;
  Clock::time_point at;  // not before, so earlier answers reach the client first
};

// The state of one proxied connection, shared by its two relays.
struct surrogateInstance {
  surrogateInstance(int id, Stream& client, Stream& server, std::shared_ptr<const ExtensionTables> t)
      : connID(id), ffConn(client), xConn(server), tables(std::move(t)) {}

  const int connID;
  Stream& ffConn;  // the sandboxed client
  Stream& xConn;   // the real server
  const std::shared_ptr<const ExtensionTables> tables;

  // Serialises writes to ffConn, held for a whole message, so an injected
  // error never lands inside a forwarded one.
  std::mutex xConnLock;

  ByteOrder byteOrder = ByteOrder::kLittle;
  // Only the client-to-server relay touches these two.
  std::uint16_t reqSeq = 1;
  // Set once the client's BigReqEnable has passed: from the next request on
  // the server reads the extended length form, and so does the relay.
  bool bigRequests = false;

  std::mutex mu;  // guards replyRewriteQueue
  std::deque<replyRewrite> replyRewriteQueue;

  // How long an injected error waits for the server's answers to earlier
  // requests to reach the client first.
  std::chrono::milliseconds injectDelay{100};
  // The refusal the client-to-server relay made last, until it is written;
  // the client's later requests wait for it, so their answers follow it.
  std::optional<injection> inject;
};

// Reads the client's setup, checks byte order and version, and passes it
// to the server unchanged (authorization included).
Status consumeClientConnectionSetup(surrogateInstance& s);
// Relays the server's setup answer whole, then fails unless it accepted.
Status consumeServerConnectionSetup(surrogateInstance& s);

// One direction alone, read as it comes until a stream fails or ends;
// returns that error. For streams that are not sockets (tests, fuzzing).
Status relayClientRequests(surrogateInstance& s);
Status relayServerReplies(surrogateInstance& s);

// The whole life of a connection after both sides are connected: the two
// setups (failures logged), then both directions from this one thread, each
// socket read when poll says it has something, until one side goes. Both
// streams must be FdStreams.
void proxyConns(surrogateInstance& s);

}  // namespace cloistra::x11
