#include "x11/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"

namespace cloistra::x11 {

const Error ErrConnectionClosed("connection closed");

Result<std::optional<std::size_t>> Stream::SpliceTo(Stream&, std::size_t) { return std::nullopt; }

FdStream::~FdStream() {
  for (int fd : {fd_, pipe_[0], pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::optional<std::size_t>> FdStream::SpliceTo(Stream& to, std::size_t n) {
  auto* out = dynamic_cast<FdStream*>(&to);
  if (out == nullptr) return std::nullopt;
  if (pipe_[0] < 0) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return std::nullopt;
    // Fewer, larger moves; the default of 64 KiB is the fallback.
    (void)::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
  }
  ssize_t in;
  do {
    in = ::splice(fd_, nullptr, pipe_[1], nullptr, n, SPLICE_F_MOVE);
  } while (in < 0 && errno == EINTR);
  // Nothing has moved yet: a kernel that cannot splice these leaves the
  // work to reads and writes.
  if (in < 0 && errno == EINVAL) return std::nullopt;
  if (in < 0) return Fail(ErrnoError("splice"));
  if (in == 0) return Fail(ErrConnectionClosed);
  // Drain the pipe whole, so it is empty again for the next call.
  for (ssize_t left = in; left > 0;) {
    ssize_t k = ::splice(pipe_[0], nullptr, out->fd_, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return Fail(ErrnoError("splice", k < 0 ? errno : EPIPE));
    left -= k;
  }
  return static_cast<std::size_t>(in);
}

Result<std::size_t> FdStream::ReadSome(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read"));
  }
}

Status FdStream::WriteAll(Bytes data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void FdStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

namespace {

// Large enough for the biggest message that is ever needed whole (a
// QueryExtension request), and for bulk bodies to move in few system calls.
constexpr std::size_t kRelayBufferSize = 128 * 1024;
static_assert(kRelayBufferSize >= 8 + kMaxQueryExtensionBody);

// One direction's read buffer. Bytes before `pos` are parsed; of those, the
// ones from `out` on are to be passed on and go out in one write when the
// relay would otherwise block, so a burst of small messages costs one read
// and one write. Bytes are never touched one by one.
class RelayBuffer {
 public:
  RelayBuffer() : buf_(std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize)) {}

  Bytes Unread() const { return {buf_.get() + pos_, end_ - pos_}; }
  bool Pending() const { return pos_ > out_; }

  // Marks the next n unread bytes as to be passed on.
  void Pass(std::size_t n) { pos_ += n; }

  // Skips the next n unread bytes; only once everything pending is out.
  void Drop(std::size_t n) {
    pos_ += n;
    out_ = pos_;
  }

  Status Flush(Stream& to) {
    if (!Pending()) return {};
    Status s = to.WriteAll({buf_.get() + out_, pos_ - out_});
    out_ = pos_;
    return s;
  }

  // Reads more; only once everything pending is out.
  Status Fill(Stream& from) {
    if (pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = out_ = 0;
    }
    // Every message needed whole fits; the bound on QueryExtension bodies
    // keeps it so.
    if (end_ == kRelayBufferSize) return Fail(Error("X11 message does not fit the relay buffer"));
    std::size_t n = TRY(from.ReadSome({buf_.get() + end_, kRelayBufferSize - end_}));
    if (n == 0) return Fail(ErrConnectionClosed);
    end_ += n;
    return {};
  }

 private:
  std::unique_ptr<std::byte[]> buf_;
  std::size_t out_ = 0, pos_ = 0, end_ = 0;
};

// Bodies that still have this much to come bypass the buffer.
constexpr std::uint64_t kSpliceThreshold = 64 * 1024;

// Passes on n bytes of a message body, reading as it goes.
Status passBody(RelayBuffer& b, std::uint64_t n, Stream& from, Stream& to) {
  for (;;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, b.Unread().size()));
    b.Pass(k);
    n -= k;
    if (n == 0) return {};
    TRY(b.Flush(to));
    // The buffer is empty now; a long rest goes through the kernel alone.
    while (n >= kSpliceThreshold) {
      auto moved = TRY(from.SpliceTo(to, static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX))));
      if (!moved) break;
      n -= *moved;
    }
    if (n == 0) return {};
    TRY(b.Fill(from));
  }
}

// Drops n bytes, reading as it goes; everything pending must be out.
Status dropBody(RelayBuffer& b, std::uint64_t n, Stream& from) {
  for (;;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, b.Unread().size()));
    b.Drop(k);
    n -= k;
    if (n == 0) return {};
    TRY(b.Fill(from));
  }
}

// Unbuffered exact transfers for the setup phase, which must not read past
// the setup: what follows belongs to the relays.
Status readExactly(Stream& from, std::span<std::byte> buf) {
  while (!buf.empty()) {
    std::size_t n = TRY(from.ReadSome(buf));
    if (n == 0) return Fail(ErrConnectionClosed);
    buf = buf.subspan(n);
  }
  return {};
}

Status copyExactly(Stream& from, Stream& to, std::size_t n) {
  std::byte chunk[16 * 1024];
  while (n > 0) {
    std::size_t k = TRY(from.ReadSome({chunk, std::min(n, sizeof chunk)}));
    if (k == 0) return Fail(ErrConnectionClosed);
    TRY(to.WriteAll({chunk, k}));
    n -= k;
  }
  return {};
}

void scheduleQueryExtensionReplyRewrite(surrogateInstance& s, std::string_view name) {
  replyRewrite r{s.reqSeq, QueryExtensionNotPresentReply(s.byteOrder, s.reqSeq),
                 fmt::format("QueryExtension rejection: {}", name)};
  std::lock_guard l(s.mu);
  s.replyRewriteQueue.push_back(std::move(r));
}

Status injectServerReply(surrogateInstance& s, Bytes msg) {
  if (msg.size() != kServerMessageSize) {
    log::Print("BUG: attempting to inject malformed server reply");
    std::abort();
  }
  std::this_thread::sleep_for(s.injectDelay);
  std::lock_guard l(s.xConnLock);
  log::Debugf("sandbox: X11({}): Rep(#{:05d}): Injected", s.connID, s.reqSeq);
  return s.ffConn.WriteAll(msg);
}

// Handles the request at the front of the buffer, reading more as needed.
Status consumeClientRequest(surrogateInstance& s, RelayBuffer& b) {
  RequestHeader h;
  for (;;) {
    auto d = TRY(ParseRequestHeader(s.byteOrder, b.Unread()));
    if (d) {
      h = *d;
      break;
    }
    TRY(b.Flush(s.xConn));
    TRY(b.Fill(s.ffConn));
  }
  switch (h.opcode) {
    case kOpQueryExtension: {
      if (h.bodySize > kMaxQueryExtensionBody) {
        return Fail(Errorf("X11 QueryExtension body too long: {} bytes", h.bodySize));
      }
      std::size_t whole = h.headerSize + static_cast<std::size_t>(h.bodySize);
      while (b.Unread().size() < whole) {
        TRY(b.Flush(s.xConn));
        TRY(b.Fill(s.ffConn));
      }
      std::string_view name = TRY(ParseQueryExtensionName(s.byteOrder, b.Unread().subspan(h.headerSize, h.bodySize)));
      log::Debugf("sandbox: X11({}): Req(#{:05d}): QueryExtension: '{}'", s.connID, s.reqSeq, name);
      if (!s.tables->AllowsName(name)) {
        log::Debugf("sandbox: X11({}): Scheduling QueryExtension for rejection: '{}'", s.connID, name);
        scheduleQueryExtensionReplyRewrite(s, name);
      }
      b.Pass(whole);
      break;
    }
    case kOpListExtensions:
      log::Debugf("sandbox: X11({}): Req(#{:05d}): ListExtensions", s.connID, s.reqSeq);
      b.Pass(h.headerSize);
      TRY(passBody(b, h.bodySize, s.ffConn, s.xConn));
      break;
    default:
      if (h.opcode >= kFirstExtensionOpcode && !s.tables->AllowsOpcode(h.opcode)) {
        log::Printf("sandbox: X11: WARNING: Rejecting prohibited request: {}", h.opcode);
        TRY(b.Flush(s.xConn));
        TRY(injectServerReply(s, BadRequestError(s.byteOrder, s.reqSeq, h.opcode)));
        // The server still counts a request here, so later sequence numbers agree.
        TRY(s.xConn.WriteAll(NoOperationRequest(s.byteOrder)));
        b.Drop(h.headerSize);
        TRY(dropBody(b, h.bodySize, s.ffConn));
        break;
      }
      b.Pass(h.headerSize);
      TRY(passBody(b, h.bodySize, s.ffConn, s.xConn));
  }
  ++s.reqSeq;
  return {};
}

// Passes on whole messages; a message that ends beyond the buffer holds
// xConnLock until its last byte is out.
Status forwardServerReply(surrogateInstance& s, RelayBuffer& b, std::uint64_t size) {
  if (size <= b.Unread().size()) {
    b.Pass(static_cast<std::size_t>(size));
    return {};
  }
  std::lock_guard l(s.xConnLock);
  TRY(passBody(b, size, s.xConn, s.ffConn));
  return b.Flush(s.ffConn);
}

Status flushToClient(surrogateInstance& s, RelayBuffer& b) {
  if (!b.Pending()) return {};
  std::lock_guard l(s.xConnLock);
  return b.Flush(s.ffConn);
}

Status consumeServerReply(surrogateInstance& s, RelayBuffer& b) {
  ServerMessage m;
  for (;;) {
    auto d = TRY(ParseServerMessage(s.byteOrder, b.Unread()));
    if (d) {
      m = *d;
      break;
    }
    TRY(flushToClient(s, b));
    TRY(b.Fill(s.xConn));
  }
  std::optional<replyRewrite> rewrite;
  {
    std::lock_guard l(s.mu);
    if (!s.replyRewriteQueue.empty() && s.replyRewriteQueue.front().seq == m.seq) {
      if (m.kind == kKindReply) {
        rewrite = std::move(s.replyRewriteQueue.front());
        s.replyRewriteQueue.pop_front();
      } else if (m.kind == kKindError) {
        s.replyRewriteQueue.pop_front();
      } else {
        log::Debugf("sandbox: X11({}): Rep(#{:05d}): {}: Event when expecting response or error", s.connID, m.seq,
                    m.kind);
      }
    }
  }
  if (!rewrite) return forwardServerReply(s, b, kServerMessageSize + m.extraSize);
  log::Debugf("sandbox: X11({}): Rep(#{:05d}): Rewriting reply: {}", s.connID, m.seq, rewrite->descr);
  TRY(flushToClient(s, b));
  b.Drop(kServerMessageSize);
  TRY(dropBody(b, m.extraSize, s.xConn));
  std::lock_guard l(s.xConnLock);
  return s.ffConn.WriteAll(rewrite->body);
}

}  // namespace

Status consumeClientConnectionSetup(surrogateInstance& s) {
  std::array<std::byte, kClientSetupSize> hdr;
  TRY(readExactly(s.ffConn, hdr));
  ClientSetup setup = *TRY(ParseClientSetup(hdr));
  s.byteOrder = setup.order;
  log::Debugf("sandbox: X11({}): Protocol {}.{}", s.connID, setup.major, setup.minor);
  TRY(CheckProtocolVersion(setup));
  TRY(s.xConn.WriteAll(hdr));
  log::Debugf("sandbox: X11({}): Auth: {} | {} | {} | {}", s.connID, setup.nameLen, Pad(setup.nameLen), setup.dataLen,
              Pad(setup.dataLen));
  return copyExactly(s.ffConn, s.xConn, setup.AuthSize());
}

Status consumeServerConnectionSetup(surrogateInstance& s) {
  std::array<std::byte, kServerSetupSize> hdr;
  TRY(readExactly(s.xConn, hdr));
  ServerSetup setup = *TRY(ParseServerSetup(s.byteOrder, hdr));
  TRY(s.ffConn.WriteAll(hdr));
  TRY(copyExactly(s.xConn, s.ffConn, setup.extraSize));
  // Judged only now, so the client always gets the server's own answer.
  return CheckServerSetupStatus(setup.status);
}

// Both relays end by passing on what they had accepted before the failure,
// as if every message had gone out on its own.
Status relayClientRequests(surrogateInstance& s) {
  RelayBuffer b;
  Status r;
  while ((r = consumeClientRequest(s, b))) {
  }
  (void)b.Flush(s.xConn);
  return r;
}

Status relayServerReplies(surrogateInstance& s) {
  RelayBuffer b;
  Status r;
  while ((r = consumeServerReply(s, b))) {
  }
  (void)flushToClient(s, b);
  return r;
}

void proxyConns(surrogateInstance& s) {
  if (auto r = consumeClientConnectionSetup(s); !r) {
    log::Debugf("sandbox: X11: Failed to process client connection setup: {}", r.error());
    return;
  }
  if (auto r = consumeServerConnectionSetup(s); !r) {
    log::Debugf("sandbox: X11: Failed to process server connection setup: {}", r.error());
    return;
  }
  // Whichever relay ends first shuts both streams, which ends the other.
  auto closeBoth = [&s] {
    s.ffConn.Shutdown();
    s.xConn.Shutdown();
  };
  std::thread serverToClient([&] {
    (void)relayServerReplies(s);
    closeBoth();
  });
  (void)relayClientRequests(s);
  closeBoth();
  serverToClient.join();
}

}  // namespace cloistra::x11
