#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/pool.h"
#include "net/socket.h"

namespace cloistra::net {
namespace {

bool resourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Errors after which accepting again may succeed.
bool temporaryAcceptError(int e) {
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO || e == EPERM ||
         resourceShortage(e);
}

}  // namespace

// The spare descriptor of ServeShortages: held while nothing needs it.
struct Listener::Reserve {
  std::mutex mu;
  UniqueFd fd;
  // Takes the descriptor again if it is not held; false when that failed
  // (someone took the number meanwhile) and there is none.
  bool Hold() {
    std::lock_guard l(mu);
    if (!fd) fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(fd);
  }
  // Frees the descriptor for one accept; false when it was not held.
  bool Spend() {
    std::lock_guard l(mu);
    if (!fd) return false;
    fd.reset();
    return true;
  }
};

Listener::Listener(UniqueFd fd, UniqueFd wake, std::string path)
    : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)), uid_(::geteuid()) {
  if (struct stat st; !path_.empty() && ::lstat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

Listener::~Listener() { Close(); }

namespace {

Result<UniqueFd> newWake() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(ErrnoError("eventfd"));
  return wake;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Unix(const std::string& path) {
  const std::string what = fmt::format("listen unix {}", path);
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir.assign(1, '.');
  // Made private from the start; an existing directory is left as it is
  // (it may be a shared one such as the X11 socket directory).
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError(what));
  // Bound inside a directory nobody else may enter, given its mode there,
  // and moved into place: there is no moment at which another user could
  // connect, not even with the peer check below as the second line.
  std::string staging = dir + "/.lXXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return Fail(ErrnoError(what));
  struct StagingGone {
    const std::string& d;
    std::string sock;
    ~StagingGone() {
      if (!sock.empty()) ::unlink(sock.c_str());
      ::rmdir(d.c_str());
    }
  } gone{staging, {}};
  const std::string bound = staging + "/s";
  auto addr = ParseAddress("unix", bound);
  if (!addr) return Fail(Errorf("{}: socket path too long", what));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(ErrnoError("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->len) != 0) {
    return Fail(ErrnoError(what));
  }
  gone.sock = bound;
  if (::chmod(bound.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return Fail(ErrnoError(what));
  // Only a socket nobody serves any more (left by a run that died) is
  // replaced, in one step; a live one is another server's, and anything
  // else at the path is not ours to delete.
  if (struct stat st; ::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("{}: not a socket, left as it is", what));
    auto probe = Dial("unix", path);
    if (probe) return Fail(Errorf("{}: a server is listening there already", what));
    if (probe.error().Errno() != ECONNREFUSED) return Fail(Wrapf(probe.error(), "{}: {}", what, probe.error()));
  } else if (errno != ENOENT) {
    return Fail(ErrnoError(what));
  }
  if (::rename(bound.c_str(), path.c_str()) != 0) return Fail(ErrnoError(what));
  gone.sock.clear();
  UniqueFd wake = TRY(newWake());
  return std::unique_ptr<Listener>(new Listener(std::move(fd), std::move(wake), path));
}

Result<std::unique_ptr<Listener>> Listener::Tcp(std::string_view hostPort) {
  auto addr = ParseAddress("tcp", hostPort);
  if (!addr) return Fail(Wrapf(addr.error(), "listen {}", addr.error()));
  UniqueFd fd(::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(ErrnoError("socket"));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->len) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(ErrnoError(fmt::format("listen tcp {}", hostPort)));
  }
  UniqueFd wake = TRY(newWake());
  return std::unique_ptr<Listener>(new Listener(std::move(fd), std::move(wake), ""));
}

std::string Listener::Address() const {
  if (!path_.empty()) return path_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// What the threads taking turns at accepting share. Exactly one of them
// accepts at a time; Close waits until that one has stopped, not for the
// threads, which go on serving their connections.
struct Listener::Serving {
  std::shared_ptr<const Handler> handler;
  std::function<void(const Error&)> onEnd;
  std::shared_ptr<const Handler> shortage;
  std::chrono::milliseconds backoff{0};
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  void End() {
    std::lock_guard l(mu);
    ended = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return ended; });
  }
};

void Listener::Serve(Handler handler, std::function<void(const Error&)> onEnd) {
  auto s = std::make_shared<Serving>();
  // Shared with the connections' tasks, which may outlive the listener.
  s->handler = std::make_shared<const Handler>(std::move(handler));
  s->onEnd = std::move(onEnd);
  if (shortage_) s->shortage = std::make_shared<const Handler>(shortage_);
  serving_ = s;
  if (ThreadPool::Shared().Run([this, s] { lead(s); })) return;
  try {
    std::thread([this, s] { lead(s); }).detach();
  } catch (const std::system_error& e) {
    stopAccepting();
    if (s->onEnd) s->onEnd(Errorf("accept: no thread: {}", e.what()));
    s->End();
  }
}

bool Listener::waitReadable(int timeoutMs) {
  for (;;) {
    if (closed_.load()) return false;
    pollfd p[2] = {{fd_.get(), static_cast<short>(timeoutMs < 0 ? POLLIN : 0), 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // A failing poll leaves the verdict to accept, which names the error.
    return !closed_.load() && (p[1].revents & POLLIN) == 0;
  }
}

Result<UniqueFd> Listener::acceptOne(std::chrono::milliseconds& backoff, bool* viaReserve) {
  if (!waitReadable(-1)) return Fail(Error("use of closed network connection"));
  int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  int e = c < 0 ? errno : 0;
  // Out of descriptors with one in reserve: it is given up for this
  // connection, which is then only told that it cannot be served.
  if (c < 0 && viaReserve != nullptr && (e == EMFILE || e == ENFILE) && !closed_.load() && reserve_->Spend()) {
    c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      *viaReserve = true;
    } else {
      e = errno;
      reserve_->Hold();
    }
  }
  if (c < 0) {
    if (closed_.load()) return Fail(Error("use of closed network connection"));
    if (!temporaryAcceptError(e)) return Fail(ErrnoError("accept", e));
    // Out of descriptors or memory: give the relays a moment to finish
    // instead of spinning on the same failure; Close still ends the wait.
    if (resourceShortage(e)) {
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      (void)waitReadable(static_cast<int>(backoff.count()));
    }
    return UniqueFd();
  }
  backoff = std::chrono::milliseconds(0);
  UniqueFd conn(c);
  if (!path_.empty()) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid_) {
      conn.reset();
      if (viaReserve != nullptr && *viaReserve) {
        *viaReserve = false;
        reserve_->Hold();
      }
      return UniqueFd();
    }
  }
  return conn;
}

void Listener::ServeShortages(Handler handler) {
  reserve_ = std::make_shared<Reserve>();
  reserve_->Hold();
  shortage_ = std::move(handler);
}

void Listener::lead(std::shared_ptr<Serving> s) {
  for (;;) {
    // A reserve spent on a refusal that has ended, or lost to another
    // descriptor, is taken again before the next wait.
    if (reserve_) reserve_->Hold();
    bool viaReserve = false;
    auto conn = acceptOne(s->backoff, s->shortage ? &viaReserve : nullptr);
    if (!conn) {
      // A listener nobody accepts on any more must not keep taking
      // connections into its queue, nor leave its socket file for clients.
      stopAccepting();
      if (s->onEnd) s->onEnd(conn.error());
      s->End();
      return;
    }
    if (!*conn) continue;
    // The reserve could not be taken again since it was last spent (another
    // descriptor got the number first): this connection is refused as if it
    // had come through the reserve, so that its descriptor becomes the
    // reserve once it is done. Served, it could hold the last descriptor
    // for as long as it lasts, and the next shortage would find nothing to
    // spend: its connections would wait unanswered.
    if (!viaReserve && reserve_ && !reserve_->Hold()) viaReserve = true;
    if (viaReserve) {
      // The descriptor comes back to the reserve once the refusal is done.
      (void)ThreadPool::Shared().Run([shortage = s->shortage, reserve = reserve_, c = std::move(*conn)]() mutable {
        (*shortage)(std::move(c));
        c.reset();
        reserve->Hold();
      });
      continue;
    }
    // Taken before the accepting moves on: from then on the listener may be
    // closed and gone at any moment.
    std::shared_ptr<const Handler> handler = s->handler;
    if (ThreadPool::Shared().Run([this, s] { lead(s); })) {
      (*handler)(std::move(*conn));
      return;
    }
    // No thread to accept while this one serves: better one connection
    // dropped than the listener ending.
    conn->reset();
    s->backoff = std::max(s->backoff, std::chrono::milliseconds(50));
    (void)waitReadable(static_cast<int>(s->backoff.count()));
  }
}

Result<UniqueFd> Listener::Accept() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto conn = TRY(acceptOne(backoff));
    if (conn) return conn;
  }
}

void Listener::stopAccepting() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Refuses later connections at once. The descriptor itself stays until
  // destruction: a caller of Accept on another thread may still hold its
  // number.
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (struct stat st; !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

void Listener::Close() {
  stopAccepting();
  if (serving_) serving_->Wait();
}

}  // namespace cloistra::net
