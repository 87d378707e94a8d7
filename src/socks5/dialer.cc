#include "socks5/dialer.h"

#include "socks5/wire.h"

namespace cloistra::socks5 {

namespace {

Status readPair(int fd, Deadline deadline, std::uint8_t (&out)[2]) {
  std::byte b[2];
  TRY(ReadFull(fd, b, deadline));
  out[0] = static_cast<std::uint8_t>(b[0]);
  out[1] = static_cast<std::uint8_t>(b[1]);
  return {};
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
  const Deadline deadline = Clock::now() + timeout;
  Socket s = TRY(net::Dial(network, address, deadline));
  const int fd = s.get();

  // Exactly one method is offered, so the server's choice is known in
  // advance: greeting, credentials and request go out in one write and the
  // three answers are read after it, one round trip instead of three.
  const std::uint8_t offered = auth ? kMethodUserPass : kMethodNoAuth;
  std::string out{0x05, 0x01, static_cast<char>(offered)};
  if (auth) {
    out += {0x01, static_cast<char>(auth->Uname.size())};
    out += auth->Uname;
    out.push_back(static_cast<char>(auth->Passwd.size()));
    out += auth->Passwd;
  }
  out += {0x05, static_cast<char>(kCmdConnect), 0x00};
  out += target.raw;
  TRY(WriteAll(fd, out, deadline));

  std::uint8_t answer[2];
  TRY(readPair(fd, deadline, answer));
  if (answer[0] != 0x05) return Fail(Errorf("socks5: server answered with version 0x{:02x}", answer[0]));
  if (answer[1] == kMethodNoAcceptable) return Fail(Error("socks5: no acceptable authentication methods"));
  if (answer[1] != offered) return Fail(Errorf("socks5: server chose method 0x{:02x}, not offered", answer[1]));
  if (auth) {
    TRY(readPair(fd, deadline, answer));
    if (answer[0] != 0x01 || answer[1] != 0x00) return Fail(Error("socks5: username/password authentication failed"));
  }
  auto reply = internal::readMessage<ServerReply>(fd, deadline, ParseReply);
  if (!reply) return Fail(reply.error().err);
  return s;
}

}  // namespace cloistra::socks5
