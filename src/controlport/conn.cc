#include "controlport/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "controlport/text.h"
#include "core/log.h"

namespace cloistra::controlport {

const Error& ErrConnClosed = *new Error("control connection closed");
const Error& ErrNoAsyncReader = *new Error("event requested without an async reader");

namespace {

// The reader's hard cap on queued events by count; bytes are capped apart.
constexpr std::size_t kMaxEventBacklog = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

std::size_t responseBytes(const Response& r) {
  std::size_t n = r.Reply.size();
  for (const auto& s : r.RawLines) n += s.size() + 32;
  for (const auto& s : r.Data) n += s.size() + 32;
  return n;
}

}  // namespace

Conn::Conn(int fd) : fd_(fd), eventChan_(kMaxEventBacklog) {}

Conn::~Conn() {
  (void)Close();
  ::close(fd_);
}

std::optional<Error> Conn::storedError() {
  std::lock_guard l(rdErrLock_);
  return rdErr_;
}

Error Conn::storeError(Error e, bool replace) {
  std::lock_guard l(rdErrLock_);
  if (!rdErr_ || replace) rdErr_ = std::move(e);
  return *rdErr_;
}

Status Conn::writeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out += "\r\n";
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write"));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Response> Conn::readResponse() {
  ResponseDecoder dec;
  std::size_t scan = rpos_;
  for (;;) {
    std::size_t lf = rbuf_.find('\n', scan);
    if (lf != std::string::npos) {
      bool done = TRY(dec.AddLine(std::string_view(rbuf_).substr(rpos_, lf - rpos_)));
      rpos_ = scan = lf + 1;
      if (done) return dec.Take();
      continue;
    }
    if (rbuf_.size() - rpos_ > kMaxLineLen + 1) return Fail(Error("response line too long"));
    // Keep only the partial line, then read more behind it.
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
    scan = rbuf_.size();
    rbuf_.resize(scan + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, rbuf_.data() + scan, kReadChunk);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    rbuf_.resize(scan + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) return Fail(ErrnoError("read", err));
    if (n == 0) return Fail(Error(rbuf_.empty() ? "EOF" : "unexpected EOF"));
  }
}

Result<Response> Conn::request(std::string cmd, bool failOnErrorReply) {
  if (cmd.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(Error("invalid command: line break or NUL"));
  }
  if (auto e = storedError()) return Fail(*e);

  std::uint64_t ticket;
  {
    std::lock_guard w(writeMu_);
    // Counted first: the reply may be read before the write returns.
    ++sent_;
    if (auto st = writeLine(cmd); !st) {
      // Part of the line may have gone out: the stream is out of step.
      return Fail(storeError(st.error(), false));
    }
    ticket = nextTicket_++;
    ++awaited_;
  }
  wake_.TrySend(true);

  std::unique_lock turn(turnMu_);
  turnCv_.wait(turn, [&] { return serving_ == ticket; });
  turn.unlock();
  struct Release {
    Conn* c;
    ~Release() {
      --c->awaited_;
      std::lock_guard l(c->turnMu_);
      ++c->serving_;
      c->turnCv_.notify_all();
    }
  } release{this};

  std::unique_lock asyncLock(asyncReaderLock_);
  Response resp;
  if (asyncReaderRunning_) {
    asyncLock.unlock();
    auto r = respChan_.Recv();
    if (!r) return Fail(storedError().value_or(ErrConnClosed));
    resp = std::move(*r);
  } else {
    // Taken before the reader thread can exist, so it cannot steal our reply.
    std::unique_lock readLock(readMu_);
    asyncLock.unlock();
    if (auto e = storedError()) return Fail(*e);
    for (;;) {
      auto r = readResponse();
      if (!r) return Fail(storeError(r.error(), false));
      if (r->Code() != 650) {
        ++replies_;
        resp = std::move(*r);
        break;
      }
    }
  }
  if (failOnErrorReply && !resp.Ok()) return Fail(resp.Err.AsError());
  return resp;
}

void Conn::StartAsyncReader() {
  std::lock_guard l(asyncReaderLock_);
  if (asyncReaderRunning_ || closed_) return;
  asyncReaderRunning_ = true;
  reader_ = std::thread([this] { readerLoop(); });
}

void Conn::readerLoop() {
  std::lock_guard readLock(readMu_);
  std::size_t dropped = 0;
  for (;;) {
    auto r = readResponse();
    if (!r) {
      storeError(r.error(), false);
      break;
    }
    if (r->Code() != 650) {
      // The stream is out of step: handed on, the reply would answer the
      // next command, and unclaimed ones would pile up in the queue.
      if (replies_ >= sent_.load()) {
        storeError(Errorf("reply to no command: {}", r->Err.Text()), false);
        break;
      }
      ++replies_;
      // Replies are claimed by requests waiting in turn, so this never waits
      // long; it fails only after Close.
      if (!respChan_.Send(std::move(*r))) break;
      continue;
    }
    std::size_t sz = responseBytes(*r);
    if (eventBytes_.fetch_add(sz) + sz <= kMaxEventBacklogBytes && eventChan_.TrySend(std::move(*r))) {
      if (dropped > 0) {
        log::Printf("controlport: {} events were dropped while waiting for a reply", dropped);
        dropped = 0;
      }
    } else {
      eventBytes_ -= sz;
      if (dropped++ == 0) log::Printf("controlport: event backlog full, dropping events");
    }
    // Backpressure: with enough events queued and no reply awaited, stop
    // reading until the consumer makes room or a command wants its reply.
    while (eventChan_.Size() >= kEventBacklog && awaited_.load() == 0 && !wake_.Closed()) {
      wake_.Recv();
    }
  }
  respChan_.Close();
  eventChan_.Close();
}

Result<Response> Conn::NextEvent() {
  if (auto e = storedError()) return Fail(*e);
  {
    std::lock_guard l(asyncReaderLock_);
    if (!asyncReaderRunning_) return Fail(ErrNoAsyncReader);
  }
  auto r = eventChan_.Recv();
  if (!r) return Fail(storedError().value_or(ErrConnClosed));
  eventBytes_ -= responseBytes(*r);
  wake_.TrySend(true);
  return std::move(*r);
}

Status Conn::Close() {
  std::lock_guard l(asyncReaderLock_);
  if (closed_) return {};
  closed_ = true;
  // Stored first, so a thread that the shutdown wakes fails with it too.
  storeError(ErrConnClosed, true);
  // shutdown, not close: it wakes every thread blocked on the socket, and the
  // descriptor number stays ours until the destructor.
  int rc = ::shutdown(fd_, SHUT_RDWR);
  int err = errno;
  respChan_.Close();
  eventChan_.Close();
  wake_.Close();
  if (reader_.joinable()) reader_.join();
  // ENOTCONN: the daemon had already gone, which is closed all the same.
  if (rc < 0 && err != ENOTCONN) return Fail(ErrnoError("close", err));
  return {};
}

Result<std::pair<std::string, std::string>> ParseSocksListener(const Response& resp) {
  static constexpr std::string_view kPrefix = "net/listeners/socks=";
  if (resp.Data.size() != 1) return Fail(Error("no SOCKS listeners configured"));
  const std::string& entry = resp.Data[0];
  if (entry == kPrefix) return Fail(Error("no SOCKS listeners configured"));
  // Split outside quotes, so a quoted path with a blank stays whole.
  std::string first = SplitQuoted(entry, '"', ' ')[0];
  if (!first.starts_with(kPrefix)) return Fail(Error("failed to parse SOCKS listener"));
  auto value = Unquote(std::string_view(first).substr(kPrefix.size()));
  if (!value) return Fail(Error("failed to parse SOCKS listener"));
  if (value->starts_with("unix:")) return std::pair<std::string, std::string>("unix", value->substr(5));
  return std::pair<std::string, std::string>("tcp", std::move(*value));
}

Result<std::pair<std::string, std::string>> Conn::SocksPort() {
  auto resp = TRY(Request("GETINFO net/listeners/socks"));
  return ParseSocksListener(resp);
}

Result<socks5::Dialer> Conn::Dialer(std::optional<socks5::AuthInfo> auth) {
  auto [network, address] = TRY(SocksPort());
  return socks5::Dialer{std::move(network), std::move(address), std::move(auth)};
}

Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address, net::Deadline deadline) {
  // Numeric addresses only: dialling never looks a name up.
  auto s = TRY(net::Dial(network, address, deadline));
  return std::make_unique<Conn>(s.release());
}

}  // namespace cloistra::controlport
