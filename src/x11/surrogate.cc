#include "x11/surrogate.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/log.h"
#include "core/pool.h"
#include "net/socket.h"
#include "x11/relay.h"

namespace cloistra::x11 {

// Places for connections still waiting for their setup request; taking
// one waits until one is free or the surrogate closes.
class Surrogate::Slots {
 public:
  explicit Slots(std::size_t n) : free_(n) {}
  bool Take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return free_ > 0 || closed_; });
    if (closed_) return false;
    --free_;
    return true;
  }
  void Give() {
    std::lock_guard l(mu_);
    ++free_;
    cv_.notify_one();
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  bool closed_ = false;
};

namespace {

enum class SetupWait { kReady, kGone, kLate };

// Waits until the client's whole setup request has arrived, leaving it in
// the socket for the relay to read.
SetupWait awaitSetupRequest(int fd, Clock::time_point deadline) {
  std::vector<unsigned char> buf(12);
  bool sized = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return SetupWait::kGone;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return SetupWait::kGone;
    if (n == static_cast<ssize_t>(buf.size())) {
      if (sized) return SetupWait::kReady;
      // A byte order the relay does not know is for it to refuse.
      bool big = buf[0] == 'B';
      if (!big && buf[0] != 'l') return SetupWait::kReady;
      auto u16 = [&](std::size_t i) { return big ? (buf[i] << 8) | buf[i + 1] : (buf[i + 1] << 8) | buf[i]; };
      auto pad4 = [](std::size_t v) { return (v + 3) & ~std::size_t{3}; };
      buf.resize(12 + pad4(u16(6)) + pad4(u16(8)));
      sized = true;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return SetupWait::kLate;
    if (n > 0) {
      // Part of it is there: the socket stays readable, so waiting for
      // readiness would spin; and a peek never shows the end behind it,
      // so a client that has gone is seen by its hang-up.
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return SetupWait::kGone;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    } else {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    }
  }
}

void relay(int connID, UniqueFd clientFd, UniqueFd serverFd, std::shared_ptr<const ExtensionTables> tables) {
  // Bulk data (images one way, image replies the other) moves in fewer,
  // larger steps when the surrogate may queue more than the default; the
  // kernel caps the request at the system-wide maximum.
  int sndbuf = 4 << 20;
  ::setsockopt(serverFd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(clientFd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  FdStream client(clientFd.release());
  FdStream server(serverFd.release());
  surrogateInstance s(connID, client, server, std::move(tables));
  proxyConns(s);
}

}  // namespace

Result<std::unique_ptr<Surrogate>> Surrogate::Listen(std::string sAddr, std::string pSock,
                                                     std::shared_ptr<const ExtensionTables> tables,
                                                     SetupBounds bounds) {
  auto l = TRY(net::Listener::Unix(pSock));
  std::unique_ptr<Surrogate> s(new Surrogate(std::move(sAddr), std::move(pSock), std::move(l)));
  s->slots_ = std::make_shared<Slots>(std::max<std::size_t>(bounds.maxPending, 1));
  s->accept_ = std::thread([l = s->l_.get(), slots = s->slots_, sAddr = s->sAddr_, tables = std::move(tables),
                            deadline = bounds.deadline] {
    for (int id = 0;; ++id) {
      // No place free: the next client waits in the listen queue.
      if (!slots->Take()) return;
      auto client = l->Accept();
      if (!client) {
        // Ended by an error rather than by Close: clients must not queue up
        // on a listener that nobody accepts from.
        l->Close();
        slots->Give();
        return;
      }
      log::Debugf("sandbox: X11: New connection: {}", id);
      // Dialled here, one after the other, so the server sees the clients
      // in the order they came.
      auto server = net::Dial("unix", sAddr);
      if (!server) {
        slots->Give();
        continue;
      }
      auto until = Clock::now() + deadline;
      // A connection outlives the surrogate if it must; it holds only copies.
      bool started = ThreadPool::Shared().Run(
          [id, until, slots, tables, c = std::move(*client), sv = std::move(*server)]() mutable {
            SetupWait w = awaitSetupRequest(c.get(), until);
            slots->Give();
            if (w == SetupWait::kLate) log::Debugf("sandbox: X11: connection {}: no setup in time, dropped", id);
            if (w != SetupWait::kReady) return;
            relay(id, std::move(c), std::move(sv), tables);
          });
      if (!started) slots->Give();
    }
  });
  return s;
}

Surrogate::~Surrogate() { Close(); }

void Surrogate::Close() {
  l_->Close();
  slots_->Close();
  std::call_once(joined_, [this] {
    if (accept_.joinable()) accept_.join();
  });
}

Result<std::unique_ptr<Surrogate>> launchSurrogate(const std::string& hSock, const std::string& pSock,
                                                   const std::string& hDisplay) {
  TRY(queryAllowedExtensionOpcodes(hDisplay, hSock));
  return Surrogate::Listen(hSock, pSock, AllowedExtensions());
}

}  // namespace cloistra::x11
