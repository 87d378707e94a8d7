#include "x11/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "core/log.h"
#include "net/wait.h"

namespace cloistra::x11 {

const Error& ErrConnectionClosed = *new Error("connection closed");

Result<std::optional<std::size_t>> Stream::SpliceTo(Stream&, std::size_t) { return std::nullopt; }

FdStream::~FdStream() {
  for (int fd : {fd_, pipe_[0], pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::optional<std::size_t>> FdStream::SpliceTo(Stream& to, std::size_t n) {
  auto* out = dynamic_cast<FdStream*>(&to);
  if (out == nullptr) return std::nullopt;
  auto moved = TRY(splice(*out, n, 0));
  if (moved && *moved == 0) return Fail(ErrConnectionClosed);
  return moved;
}

Result<std::optional<std::size_t>> FdStream::SpliceAvailable(FdStream& to, std::size_t n) {
  return splice(to, n, SPLICE_F_NONBLOCK);
}

Result<std::optional<std::size_t>> FdStream::splice(FdStream& out, std::size_t n, unsigned flags) {
  if (pipe_[0] < 0) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return std::nullopt;
    // Fewer, larger moves; the default of 64 KiB is the fallback.
    (void)::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
  }
  ssize_t in;
  do {
    in = ::splice(fd_, nullptr, pipe_[1], nullptr, n, SPLICE_F_MOVE | flags);
  } while (in < 0 && errno == EINTR);
  // Nothing has moved yet: a kernel that cannot splice these leaves the
  // work to reads and writes.
  if (in < 0 && errno == EINVAL) return std::nullopt;
  if (in < 0 && errno == EAGAIN) return 0;
  if (in < 0) return Fail(ErrnoError("splice"));
  if (in == 0) return Fail(ErrConnectionClosed);
  // Drain the pipe whole, so it is empty again for the next call.
  for (ssize_t left = in; left > 0;) {
    ssize_t k = ::splice(pipe_[0], nullptr, out.fd_, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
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
                 fmt::format("QueryExtension rejection: {}", log::Printable(name))};
  std::lock_guard l(s.mu);
  s.replyRewriteQueue.push_back(std::move(r));
}

Status writeInjected(surrogateInstance& s, const Message32& msg, std::uint16_t seq) {
  if (msg.size() != kServerMessageSize) {
    log::Print("BUG: attempting to inject malformed server reply");
    std::abort();
  }
  std::lock_guard l(s.xConnLock);
  log::Debugf("sandbox: X11({}): Rep(#{:05d}): Injected", s.connID, seq);
  return s.ffConn.WriteAll(msg);
}

// Where one direction is in its stream of messages, so that it can stop
// wherever its input runs dry and go on when more arrives: the messages
// are handled from what the buffer holds, never by waiting for more.
struct Direction {
  RelayBuffer b;
  // Bytes of the current message's body still to come; they are passed on,
  // or dropped when `dropping`.
  std::uint64_t bodyLeft = 0;
  bool dropping = false;

  // Takes what the buffer holds of the current body; true once it is whole.
  bool takeBody() {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft, b.Unread().size()));
    if (dropping) {
      b.Drop(k);
    } else {
      b.Pass(k);
    }
    bodyLeft -= k;
    return bodyLeft == 0;
  }
  // The rest of a passed body is long and nothing is buffered: it can go
  // through the kernel alone.
  bool splices() const { return !dropping && bodyLeft >= kSpliceThreshold && b.Unread().empty() && !b.Pending(); }
};

// The request after which the server reads the extended length form:
// BIG-REQUESTS' Enable (minor opcode 0) of exactly its 4 bytes. To any other
// length the server answers with an error and leaves big requests off.
bool isBigReqEnable(const ExtensionTables& t, const RequestHeader& h, std::uint8_t minor) {
  auto it = t.extensionOpRevMap.find("BIG-REQUESTS");
  return it != t.extensionOpRevMap.end() && h.opcode == it->second && minor == 0 && h.headerSize == 4 &&
         h.bodySize == 0;
}

// Requests refused like those of a hidden extension: the extension's own,
// and the two core requests that change who may connect to the display.
// The server grants those to any client on its own machine, the surrogate
// being one, and a display opened to every local user is one they can type
// into through XTEST.
bool refused(const ExtensionTables& t, std::uint8_t opcode) {
  if (opcode == kOpChangeHosts || opcode == kOpSetAccessControl) return true;
  return opcode >= kFirstExtensionOpcode && !t.AllowsOpcode(opcode);
}

// What the client-to-server direction asks of its driver after a step.
enum class Step {
  kMore,     // handled something; there may be more in the buffer
  kStarved,  // needs more input first
  kInject,   // s.inject holds a refusal for the client before anything else
};

// Handles the client request (or the part of its body) at the front of the
// buffer.
Result<Step> clientStep(surrogateInstance& s, Direction& d) {
  RelayBuffer& b = d.b;
  if (d.bodyLeft > 0) return d.takeBody() ? Step::kMore : Step::kStarved;
  auto parsed = TRY(ParseRequestHeader(s.byteOrder, s.bigRequests, b.Unread()));
  if (!parsed) return Step::kStarved;
  RequestHeader h = *parsed;
  const auto minor = static_cast<std::uint8_t>(b.Unread()[1]);
  switch (h.opcode) {
    case kOpQueryExtension: {
      if (h.bodySize > kMaxQueryExtensionBody) {
        return Fail(Errorf("X11 QueryExtension body too long: {} bytes", h.bodySize));
      }
      std::size_t whole = h.headerSize + static_cast<std::size_t>(h.bodySize);
      // Read whole to see the name; it always fits the buffer.
      if (b.Unread().size() < whole) return Step::kStarved;
      std::string_view name = TRY(ParseQueryExtensionName(s.byteOrder, b.Unread().subspan(h.headerSize, h.bodySize)));
      // The client chose the name; the log goes to the terminal too.
      log::Debugf("sandbox: X11({}): Req(#{:05d}): QueryExtension: '{}'", s.connID, s.reqSeq, log::Printable(name));
      if (!s.tables->AllowsName(name)) {
        log::Debugf("sandbox: X11({}): Scheduling QueryExtension for rejection: '{}'", s.connID, log::Printable(name));
        scheduleQueryExtensionReplyRewrite(s, name);
      }
      b.Pass(whole);
      break;
    }
    case kOpListExtensions:
      log::Debugf("sandbox: X11({}): Req(#{:05d}): ListExtensions", s.connID, s.reqSeq);
      b.Pass(h.headerSize);
      d.bodyLeft = h.bodySize;
      d.dropping = false;
      break;
    default:
      if (refused(*s.tables, h.opcode)) {
        log::Printf("sandbox: X11: WARNING: Rejecting prohibited request: {}", h.opcode);
        TRY(b.Flush(s.xConn));
        // The server still counts a request here, so later sequence numbers agree.
        TRY(s.xConn.WriteAll(NoOperationRequest(s.byteOrder)));
        b.Drop(h.headerSize);
        d.bodyLeft = h.bodySize;
        d.dropping = true;
        s.inject = injection{BadRequestError(s.byteOrder, s.reqSeq, h.opcode), s.reqSeq,
                             Clock::now() + s.injectDelay};
        ++s.reqSeq;
        return Step::kInject;
      }
      b.Pass(h.headerSize);
      d.bodyLeft = h.bodySize;
      d.dropping = false;
      if (isBigReqEnable(*s.tables, h, minor)) s.bigRequests = true;
  }
  ++s.reqSeq;
  return Step::kMore;
}

Status flushToClient(surrogateInstance& s, RelayBuffer& b) {
  if (!b.Pending()) return {};
  std::lock_guard l(s.xConnLock);
  return b.Flush(s.ffConn);
}

// Handles the server message (or the part of its extra data) at the front
// of the buffer.
Result<Step> serverStep(surrogateInstance& s, Direction& d) {
  RelayBuffer& b = d.b;
  if (d.bodyLeft > 0) return d.takeBody() ? Step::kMore : Step::kStarved;
  auto parsed = TRY(ParseServerMessage(s.byteOrder, b.Unread()));
  if (!parsed) return Step::kStarved;
  ServerMessage m = *parsed;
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
  if (!rewrite) {
    b.Pass(kServerMessageSize);
    d.bodyLeft = m.extraSize;
    d.dropping = false;
    return Step::kMore;
  }
  log::Debugf("sandbox: X11({}): Rep(#{:05d}): Rewriting reply: {}", s.connID, m.seq, rewrite->descr);
  TRY(flushToClient(s, b));
  b.Drop(kServerMessageSize);
  d.bodyLeft = m.extraSize;
  d.dropping = true;
  std::lock_guard l(s.xConnLock);
  TRY(s.ffConn.WriteAll(rewrite->body));
  return Step::kMore;
}

// Steps until more input is needed (or, for the client direction, a
// refusal is to be delivered first).
template <class StepFn>
Result<Step> drain(StepFn step) {
  for (;;) {
    Step r = TRY(step());
    if (r != Step::kMore) return r;
  }
}

// Reads what one read brings, or moves one step of a long body through the
// kernel.
Status feed(Direction& d, Stream& from, Stream& to) {
  if (d.splices()) {
    auto moved = TRY(from.SpliceTo(to, static_cast<std::size_t>(std::min<std::uint64_t>(d.bodyLeft, SIZE_MAX))));
    if (moved) {
      d.bodyLeft -= *moved;
      return {};
    }
  }
  return d.b.Fill(from);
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
  Direction d;
  auto run = [&]() -> Status {
    for (;;) {
      Step r = TRY(drain([&] { return clientStep(s, d); }));
      if (r == Step::kInject) {
        std::this_thread::sleep_until(s.inject->at);
        auto inj = *std::exchange(s.inject, std::nullopt);
        TRY(writeInjected(s, inj.msg, inj.seq));
        continue;
      }
      TRY(d.b.Flush(s.xConn));
      TRY(feed(d, s.ffConn, s.xConn));
    }
  };
  Status r = run();
  (void)d.b.Flush(s.xConn);
  return r;
}

Status relayServerReplies(surrogateInstance& s) {
  Direction d;
  auto run = [&]() -> Status {
    for (;;) {
      TRY(drain([&] { return serverStep(s, d); }));
      TRY(flushToClient(s, d.b));
      TRY(feed(d, s.xConn, s.ffConn));
    }
  };
  Status r = run();
  (void)flushToClient(s, d.b);
  return r;
}

namespace {

// Reads what has arrived, or moves what has arrived of a long body through
// the kernel, without waiting for the rest: meanwhile the other direction
// goes on, and the relay waits for both as between messages.
Status pump(Direction& d, FdStream& from, FdStream& to) {
  if (!d.splices()) return d.b.Fill(from);
  do {
    auto moved = TRY(from.SpliceAvailable(to, static_cast<std::size_t>(std::min<std::uint64_t>(d.bodyLeft, SIZE_MAX))));
    if (!moved) return d.b.Fill(from);
    if (*moved == 0) return {};
    d.bodyLeft -= *moved;
  } while (d.splices());
  return {};
}

// Both directions of a connection from one thread: poll both sockets, handle
// whatever whole messages arrived, write each direction's output in one go.
// A refusal's error waits its delay with the client's requests held back
// while the server's answers to earlier requests still flow, and goes out
// between two of the server's messages.
Status relayBoth(surrogateInstance& s, FdStream& client, FdStream& server) {
  Direction up, down;  // client to server, server to client
  bool upStarved = true, downStarved = true;
  // The relay looks for the next message a short while before it sleeps
  // (see net::Waiter): a round trip through it is two hops.
  net::Waiter waiter;
  for (;;) {
    bool woke = false;
    // Work through what is buffered.
    if (!s.inject && !upStarved) {
      Step r = TRY(drain([&] { return clientStep(s, up); }));
      upStarved = r == Step::kStarved;
      woke = up.b.Pending();
      TRY(up.b.Flush(s.xConn));
    }
    if (!downStarved) {
      TRY(drain([&] { return serverStep(s, down); }));
      downStarved = true;
      woke |= down.b.Pending();
      TRY(flushToClient(s, down.b));
    }
    // A refusal whose delay is over goes out between two server messages.
    int timeoutMs = -1;
    if (s.inject) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(s.inject->at - Clock::now()).count();
      bool midMessage = down.bodyLeft > 0 && !down.dropping;
      if (left <= 0 && !midMessage) {
        auto inj = *std::exchange(s.inject, std::nullopt);
        TRY(writeInjected(s, inj.msg, inj.seq));
        upStarved = false;  // what the client sent meanwhile waits in the buffer
        continue;
      }
      timeoutMs = left <= 0 ? -1 : static_cast<int>(left);
    }
    // While a refusal waits, the client is not even watched for a hang-up:
    // what it sends meanwhile stays in the kernel.
    pollfd p[2] = {{s.inject ? -1 : client.Fd(), POLLIN, 0}, {server.Fd(), POLLIN, 0}};
    int n = waiter.Wait(p, timeoutMs, woke);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("poll"));
    // A hang-up or error is reported as readable too: the read then ends it.
    constexpr short kReady = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if (p[0].revents & kReady) {
      TRY(pump(up, client, server));
      upStarved = false;
    }
    if (p[1].revents & kReady) {
      TRY(pump(down, server, client));
      downStarved = false;
    }
  }
}

}  // namespace

void proxyConns(surrogateInstance& s) {
  if (auto r = consumeClientConnectionSetup(s); !r) {
    log::Debugf("sandbox: X11: Failed to process client connection setup: {}", r.error());
    return;
  }
  if (auto r = consumeServerConnectionSetup(s); !r) {
    log::Debugf("sandbox: X11: Failed to process server connection setup: {}", r.error());
    return;
  }
  auto* client = dynamic_cast<FdStream*>(&s.ffConn);
  auto* server = dynamic_cast<FdStream*>(&s.xConn);
  if (client == nullptr || server == nullptr) {
    log::Print("BUG: proxyConns needs two sockets");
    std::abort();
  }
  // The error that ended the relay is not reported; both sides are shut.
  (void)relayBoth(s, *client, *server);
  s.ffConn.Shutdown();
  s.xConn.Shutdown();
}

}  // namespace cloistra::x11
