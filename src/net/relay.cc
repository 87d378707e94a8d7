#include "net/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include "core/fd.h"
#include "core/pool.h"
#include "net/socket.h"
#include "net/wait.h"

namespace cloistra::net {
namespace {

// One direction of a relay. What was read but not yet written waits in
// `buf`.
struct Flow {
  Flow(int f, int t) : from(f), to(t) {}
  int from;
  int to;
  std::unique_ptr<char[]> buf;
  std::size_t off = 0, len = 0;
  std::size_t moved = 0;
  // The last read came back short, so `from` is most likely empty.
  bool drained = false;
  // Carried on by a blocking bulk copy, no longer by the poll loop.
  bool bulk = false;
  // No thread could be had for the bulk copy: stay in the poll loop.
  bool bulkRefused = false;

  bool pending() const { return off < len; }
  std::size_t written() const { return moved - (len - off); }
};

enum class Step { kMoved, kBlocked, kEnded, kBulk };

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Bulk directions leave the poll loop after this much: a blocking splice(2)
// moves pages without copying them through this process and sleeps in the
// kernel between steps, which beats polling for throughput, while the many
// small relays of a browser never pay for the pipe and thread it needs.
constexpr std::size_t kBulkAfter = 1 << 20;
// What one read of a relay takes at most, outside splice.
constexpr std::size_t kBuf = 64 * 1024;

// Moves as much as goes without blocking and returns once it would block:
// pending() then tells whether it waits for room in `to` or for more from
// `from`. kEnded: `from` reached its end or either side failed. kBulk: the
// direction has carried enough to go on as a bulk copy, nothing pending.
Step advance(Flow& f) {
  Step got = Step::kBlocked;
  // Short reads and writes count as "would block": the next poll (level
  // triggered) answers at once if that was wrong, and the common case saves
  // a call that only says EAGAIN.
  auto failed = [&](ssize_t r) { return r < 0 && wouldBlock(errno) ? got : Step::kEnded; };
  for (;;) {
    if (f.off < f.len) {
      ssize_t w = ::send(f.to, f.buf.get() + f.off, f.len - f.off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed(w);
      f.off += static_cast<std::size_t>(w);
      got = Step::kMoved;
      if (f.off < f.len) return got;
    }
    if (f.moved >= kBulkAfter && !f.bulkRefused) return Step::kBulk;
    if (f.drained) {
      f.drained = false;
      return got;
    }
    // Made only once something arrives, and left uninitialised: an idle
    // relay costs no memory for its buffer.
    if (!f.buf) f.buf = std::make_unique_for_overwrite<char[]>(kBuf);
    ssize_t n = ::recv(f.from, f.buf.get(), kBuf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n);
    f.off = 0;
    f.len = static_cast<std::size_t>(n);
    f.moved += f.len;
    f.drained = f.len < kBuf;
    got = Step::kMoved;
  }
}

// Moves what one splice step read on through the pipe; false when `to` failed.
bool drainPipe(int pipeRd, int to, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::splice(pipeRd, nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE | SPLICE_F_MORE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    n -= w;
  }
  return true;
}

// The blocking bulk copy of one direction (both sockets blocking by now),
// until it ends; then both sockets are shut down so the other direction
// ends too.
void bulkCopy(const Flow& f) {
  constexpr int kPipe = 1 << 20;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    UniqueFd rd(p[0]), wr(p[1]);
    (void)::fcntl(p[1], F_SETPIPE_SZ, kPipe);
    // Room for a whole splice step on the way out, so each step is one
    // wake-up of the reader instead of several.
    int sz = kPipe;
    (void)::setsockopt(f.to, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    for (;;) {
      ssize_t n = ::splice(f.from, nullptr, p[1], nullptr, kPipe, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !drainPipe(p[0], f.to, n)) break;
    }
  } else {
    // Out of descriptors for the pipe: copy through a buffer instead.
    auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
    for (;;) {
      ssize_t n = ::read(f.from, buf.get(), kBuf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(f.to, std::string_view(buf.get(), static_cast<std::size_t>(n)))) break;
    }
  }
  ::shutdown(f.from, SHUT_RDWR);
  ::shutdown(f.to, SHUT_RDWR);
}

void setNonBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && static_cast<bool>(fl & O_NONBLOCK) != on) (void)::fcntl(fd, F_SETFL, fl ^ O_NONBLOCK);
}

// Hands flows[i], which has carried bulk, to a blocking copy: on a pooled
// thread (kBlocked), or on this one when the other direction has that thread
// already (kEnded: the relay is over). When no thread can be had the flow
// stays in the poll loop for good and goes on there.
Step goBulk(Flow (&flows)[2], int i, std::promise<void>& helperDone) {
  Flow& f = flows[i];
  // Blocking from here on: the poll loop's own calls say MSG_DONTWAIT.
  setNonBlocking(f.from, false);
  setNonBlocking(f.to, false);
  f.bulk = true;
  if (flows[1 - i].bulk) {
    bulkCopy(f);
    return Step::kEnded;
  }
  if (ThreadPool::Shared().Run([&f, &helperDone] {
        bulkCopy(f);
        helperDone.set_value();
      })) {
    return Step::kBlocked;
  }
  f.bulk = false;
  f.bulkRefused = true;
  return advance(f);
}

}  // namespace

void Relay(int a, int b) {
  // Both directions on one thread while they carry little: a relay costs no
  // thread of its own, and a short connection no thread start. Every call
  // of the poll loop says MSG_DONTWAIT, so the sockets' own mode can stay
  // as it is: four fcntl calls fewer per connection.
  Flow flows[2] = {Flow(a, b), Flow(b, a)};
  // What the client sent along with its request is most likely there
  // already; the other side is only looked at once the poll says so.
  bool ready[2] = {true, false};
  std::promise<void> helperDone;
  constexpr short kTrouble = POLLHUP | POLLERR | POLLNVAL;
  // A request relayed one way is most often followed by its answer the
  // other way within a round trip of the peers: look for it a short while
  // before sleeping (see Waiter).
  Waiter waiter;
  for (;;) {
    bool ended = false, wrote = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      Flow& f = flows[i];
      if (f.bulk || !ready[i]) continue;
      std::size_t before = f.written();
      Step s = advance(f);
      wrote |= f.written() != before;
      if (s == Step::kBulk) s = goBulk(flows, i, helperDone);
      ended = s == Step::kEnded;
    }
    if (ended) break;
    // Flow i waits to read from its `from` or, with bytes pending, to write
    // to its `to`; flows[0] reads a and writes b.
    pollfd p[2] = {{a, 0, 0}, {b, 0, 0}};
    for (int i = 0; i < 2; ++i) {
      if (flows[i].bulk) continue;
      p[flows[i].pending() ? 1 - i : i].events |= flows[i].pending() ? POLLOUT : POLLIN;
    }
    // A socket nobody waits on stays out of the poll: its hang-up (a unix
    // peer that closed with bytes still queued for us) would otherwise be
    // reported at once by every poll while the other side drains.
    for (pollfd& q : p) {
      if (q.events == 0) q.fd = -1;
    }
    int r;
    while ((r = waiter.Wait(p, -1, wrote)) < 0 && errno == EINTR) {
    }
    if (r < 0) break;
    // Every reported event, trouble included, makes the flow waiting on it
    // try its call, which then moves bytes or ends the relay.
    for (int i = 0; i < 2; ++i) {
      ready[i] = flows[i].pending() ? (p[1 - i].revents & (POLLOUT | kTrouble)) != 0
                                    : (p[i].revents & (POLLIN | kTrouble)) != 0;
    }
  }
  // Either side ending ends the relay; shut down rather than close, since
  // the caller owns the descriptors, and the helper still uses them until
  // it has seen the shutdown. A bulk flow means a helper was started.
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
  if (flows[0].bulk || flows[1].bulk) helperDone.get_future().wait();
}

}  // namespace cloistra::net
