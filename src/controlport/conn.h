// Client of the daemon's control protocol: one stream connection (unix or
// TCP), authentication, commands with their replies, and the daemon's
// asynchronous events once the reader thread runs.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "controlport/kerrow.h"
#include "controlport/reply.h"
#include "controlport/safecookie.h"
#include "core/chan.h"
#include "core/error.h"
#include "net/socket.h"
#include "socks5/dialer.h"

namespace cloistra::controlport {

// Every request and event wait after Close fails with this.
extern const Error& ErrConnClosed;
// NextEvent before StartAsyncReader.
extern const Error& ErrNoAsyncReader;

struct ProtocolInfo {
  std::set<std::string> AuthMethods;
  std::string CookieFile;
  std::string VeskVersion;
  Response RawResponse;
};

// Parses a PROTOCOLINFO reply.
Result<ProtocolInfo> ParseProtocolInfo(Response resp);

// A cookie file's bytes: exactly a cookie's length of them.
Result<std::array<std::byte, kCookieLen>> ParseCookie(std::span<const std::byte> bytes);

// The daemon's answer to AUTHCHALLENGE SAFECOOKIE: the reply text
// "AUTHCHALLENGE SERVERHASH=<hex> SERVERNONCE=<hex>", both of their fixed
// lengths.
struct AuthChallenge {
  std::vector<std::byte> ServerHash;
  std::vector<std::byte> ServerNonce;
};
Result<AuthChallenge> ParseAuthChallenge(std::string_view reply);

// The daemon's first SOCKS listener from a GETINFO net/listeners/socks
// reply: ("unix", path) or ("tcp", host:port).
Result<std::pair<std::string, std::string>> ParseSocksListener(const Response& resp);

// Events the reader thread keeps while nobody takes them. Up to
// kEventBacklog are queued before the reader stops reading the socket, but
// only while no command waits for its reply: while one does, the reader keeps
// reading so the reply gets through, and queues up to kMaxEventBacklogBytes
// of events meanwhile; only beyond that are events dropped (and logged).
inline constexpr std::size_t kEventBacklog = 16;
inline constexpr std::size_t kMaxEventBacklogBytes = 16 * 1024 * 1024;

class Conn {
 public:
  // Takes ownership of a connected stream socket.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Authenticates with the first method the daemon offers of NULL,
  // SAFECOOKIE and HASHEDPASSWORD (which needs `password`). A no-op once
  // authenticated.
  Status Authenticate(std::string_view password);
  bool IsAuthenticated() const { return isAuthenticated_.load(); }

  // The daemon's PROTOCOLINFO. Before authentication the daemon answers it
  // only once, so that answer is cached and reused until then.
  Result<controlport::ProtocolInfo> ProtocolInfo();

  // Sends one command and waits for its reply: the reply on success (250 or
  // 251), otherwise the reply's status error, or why no reply came. Commands
  // with a line break or NUL are refused unsent, so no argument can smuggle
  // a second command. Safe to call from several threads: commands go out in
  // call order and each caller gets the reply to its own command.
  template <class... Args>
  Result<Response> Request(fmt::format_string<Args...> f, Args&&... args) {
    return request(fmt::format(f, std::forward<Args>(args)...), true);
  }
  // Like Request, but an error reply comes back as a reply (check Ok()), for
  // callers that relay the daemon's own lines.
  template <class... Args>
  Result<Response> Exchange(fmt::format_string<Args...> f, Args&&... args) {
    return request(fmt::format(f, std::forward<Args>(args)...), false);
  }

  // From now on a reader thread routes replies to requests and events (650)
  // to NextEvent; before, events are read and dropped. Idempotent.
  void StartAsyncReader();

  // Waits for the next event; fails at once once the connection failed or
  // closed, and without a reader thread.
  Result<Response> NextEvent();

  // Shuts the socket down; every later request and event wait fails with
  // ErrConnClosed. Waits for the reader thread to end. The descriptor itself
  // is released by the destructor, so no thread can ever use a reused number.
  Status Close();

  // The daemon's SOCKS listener, from GETINFO net/listeners/socks.
  Result<std::pair<std::string, std::string>> SocksPort();

  // A SOCKS5 dialer that reaches targets directly through the daemon's
  // SOCKS listener, presenting `auth` when given.
  Result<socks5::Dialer> Dialer(std::optional<socks5::AuthInfo> auth = std::nullopt);

  // Publishes a kerrow service for `ports`: with the given key, or with a
  // new one the daemon makes (and forgets when `discardKey`, else returns).
  Result<KerrowInfo> AddKerrow(std::span<const KerrowPortSpec> ports, const KerrowKey& key, bool discardKey);
  Status DeleteKerrow(std::string_view serviceID);
  // A listener on 127.0.0.1 reached through a new service on `virtPort`.
  Result<std::unique_ptr<KerrowListener>> Listener(std::uint16_t virtPort, const KerrowKey& key);

 private:
  Result<Response> request(std::string cmd, bool failOnErrorReply);
  Result<Response> readResponse();
  Status writeLine(std::string_view line);
  void readerLoop();
  std::optional<Error> storedError();
  Error storeError(Error e, bool replace);
  Status safeCookie(const controlport::ProtocolInfo& pi);

  const int fd_;
  std::atomic<bool> isAuthenticated_{false};

  std::mutex piMu_;
  std::optional<controlport::ProtocolInfo> cachedPI_;

  // Socket reading: the synchronous caller whose turn it is, or the reader thread.
  std::mutex readMu_;
  std::string rbuf_;
  std::size_t rpos_ = 0;

  // The request sequencer: commands are written in ticket order under
  // writeMu_, and replies are taken in the same order.
  std::mutex writeMu_;
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  // Commands written whose reply has not been taken yet.
  std::atomic<std::size_t> awaited_{0};
  // Commands counted before they are written, and replies read (under
  // readMu_): a reply read when they are equal answers no command.
  std::atomic<std::uint64_t> sent_{0};
  std::uint64_t replies_ = 0;

  std::mutex asyncReaderLock_;
  bool asyncReaderRunning_ = false;
  bool closed_ = false;
  std::thread reader_;
  Chan<Response> eventChan_;
  Chan<Response> respChan_{kEventBacklog};
  // Pokes for a reader that paused on a full event backlog: a request now
  // awaits a reply, or NextEvent made room.
  Chan<bool> wake_{1};
  std::atomic<std::size_t> eventBytes_{0};

  std::mutex rdErrLock_;
  std::optional<Error> rdErr_;
};

// Connects to a control port: network "unix" with a socket path, or "tcp"
// with a numeric host:port, giving up at `deadline` when one is given (a unix
// listener whose queue is full then fails at once instead of blocking).
// Reads nothing: the protocol has no greeting.
Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   net::Deadline deadline = std::nullopt);

}  // namespace cloistra::controlport
