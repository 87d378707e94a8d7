#include "socks5/dialer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "socks5/wire.h"

namespace cloistra::socks5 {

AuthInfo LauncherAuth() { return AuthInfo{"cloistra", fmt::format("isolation:{}", ::getpid())}; }

namespace {

// The longest reply: header, a name of 255 bytes and the port.
constexpr std::size_t kMaxReply = 3 + 2 + 255 + 2;

// Reads (or with MSG_PEEK looks at) what is there now, without waiting.
// 0 means the server closed the stream.
Result<std::size_t> recvNow(int fd, std::span<std::byte> out, int flags) {
  for (;;) {
    ssize_t n = ::recv(fd, out.data(), out.size(), flags | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrTimeout);  // a wake-up with nothing to read
    return Fail(ErrnoError("read"));
  }
}

// A two-byte answer: the method choice or the credentials' status. The
// server says nothing more until the next message, so reading both bytes
// cannot take anything that follows.
Status readPair(int fd, Clock::time_point deadline, std::uint8_t (&out)[2]) {
  std::byte b[2];
  // Tried before waiting: the surrogate reads answers that came in while
  // it talked to its own client, and a poll would only say so.
  for (std::size_t got = 0; got < 2;) {
    auto n = recvNow(fd, std::span(b).subspan(got), 0);
    if (!n && n.error() == ErrTimeout) {
      TRY(internal::awaitReadable(fd, deadline));
      continue;
    }
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrUnexpectedEOF);
    got += *n;
  }
  out[0] = static_cast<std::uint8_t>(b[0]);
  out[1] = static_cast<std::uint8_t>(b[1]);
  return {};
}

// The reply to the request. The target may speak right after it, so the
// reply is looked at in place and only its own bytes are taken: two calls
// for the whole message instead of one per field.
Status readReply(int fd, Clock::time_point deadline) {
  std::byte peeked[kMaxReply];
  std::size_t n = 0;
  for (;;) {
    TRY(internal::awaitReadable(fd, deadline));
    auto r = recvNow(fd, peeked, MSG_PEEK);
    if (r) {
      n = *r;
      break;
    }
    if (r.error() != ErrTimeout) return Fail(r.error());
  }
  if (n == 0) return Fail(ErrUnexpectedEOF);
  Decoded<ServerReply> d = ParseReply(std::span<const std::byte>(peeked, n));
  if (auto* r = std::get_if<Refused>(&d)) return Fail(std::move(r->err));
  if (auto* p = std::get_if<Parsed<ServerReply>>(&d)) n = p->consumed;
  // What was looked at belongs to the reply: a codec that wants more never
  // counts past the message's end.
  std::vector<std::byte> buf(n);
  TRY(ReadFull(fd, buf, deadline));
  if (std::holds_alternative<Parsed<ServerReply>>(d)) return {};
  // The reply came in pieces: the rest by exact reads.
  for (;;) {
    d = ParseReply(buf);
    if (std::holds_alternative<Parsed<ServerReply>>(d)) return {};
    if (auto* r = std::get_if<Refused>(&d)) return Fail(std::move(r->err));
    std::size_t have = buf.size();
    buf.resize(have + std::get<NeedMore>(d).bytes);
    TRY(ReadFull(fd, std::span(buf).subspan(have), deadline));
  }
}

}  // namespace

Result<Socket> Dialer::Dial(std::string_view host, std::uint16_t port) const {
  return Dial(TRY(MakeAddress(host, port)));
}

Result<Socket> Dialer::Dial(std::string_view hostPort) const {
  auto [host, port] = TRY(SplitHostPort(hostPort));
  return Dial(host, port);
}

Result<Socket> Dialer::Dial(const Address& target) const {
  if (auth && (auth->Uname.empty() || auth->Uname.size() > 255 || auth->Passwd.empty() || auth->Passwd.size() > 255)) {
    return Fail(Error("socks5: user name and password must each be 1 to 255 bytes"));
  }
  StepwiseDial d = TRY(StepwiseDial::Start(*this, auth.has_value()));
  if (auth) TRY(d.Authenticate(*auth));
  return d.Connect(target);
}

// Each message goes out only once the answer to the previous one is in: a
// server may read the greeting, answer and drop whatever came early.
Result<StepwiseDial> StepwiseDial::Start(const Dialer& d, bool userPass) {
  const Clock::time_point deadline = Clock::now() + d.timeout;
  Socket s = TRY(net::Dial(d.network, d.address, deadline));
  const char greeting[] = {0x05, 0x01, static_cast<char>(userPass ? kMethodUserPass : kMethodNoAuth)};
  TRY(WriteAll(s.get(), std::string_view(greeting, 3), deadline));
  return StepwiseDial(std::move(s), deadline, userPass);
}

Status StepwiseDial::readChoice() {
  if (choiceRead_) return {};
  std::uint8_t answer[2];
  TRY(readPair(s_.get(), deadline_, answer));
  if (answer[0] != 0x05) return Fail(Errorf("socks5: server answered with version 0x{:02x}", answer[0]));
  if (answer[1] == kMethodNoAcceptable) return Fail(Error("socks5: no acceptable authentication methods"));
  const std::uint8_t offered = userPass_ ? kMethodUserPass : kMethodNoAuth;
  if (answer[1] != offered) return Fail(Errorf("socks5: server chose method 0x{:02x}, not offered", answer[1]));
  choiceRead_ = true;
  return {};
}

Status StepwiseDial::Authenticate(const AuthInfo& auth) {
  if (!userPass_ || authSent_) return Fail(Error("socks5: credentials not offered in the greeting"));
  if (auth.Uname.empty() || auth.Uname.size() > 255 || auth.Passwd.empty() || auth.Passwd.size() > 255) {
    return Fail(Error("socks5: user name and password must each be 1 to 255 bytes"));
  }
  TRY(readChoice());
  std::string msg{0x01, static_cast<char>(auth.Uname.size())};
  msg += auth.Uname;
  msg.push_back(static_cast<char>(auth.Passwd.size()));
  msg += auth.Passwd;
  TRY(WriteAll(s_.get(), msg, deadline_));
  authSent_ = true;
  return {};
}

Result<Socket> StepwiseDial::Connect(const Address& target) {
  const int fd = s_.get();
  TRY(readChoice());
  if (userPass_) {
    if (!authSent_) return Fail(Error("socks5: credentials offered but never sent"));
    std::uint8_t answer[2];
    TRY(readPair(fd, deadline_, answer));
    if (answer[0] != 0x01 || answer[1] != 0x00) return Fail(Error("socks5: username/password authentication failed"));
  }
  std::string request{0x05, static_cast<char>(kCmdConnect), 0x00};
  request += target.raw;
  TRY(WriteAll(fd, request, deadline_));
  TRY(readReply(fd, deadline_));
  return std::move(s_);
}

}  // namespace cloistra::socks5
