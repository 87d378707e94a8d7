/*
 * Serves one fixed page over loopback HTTP, with one thread accepting connections and one more for
 * each connection. Start() binds the socket and launches the accept thread, which records every
 * connection it keeps in conns_ and workers_ under mu_. The destructor uses those lists to wake
 * blocked reads and join the threads.
 */
#include "page_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace cloistra::demo {

namespace {

// The three channels 0x00, 0xc0 and 0x40 print as background:#00c040.
const std::string kPage = fmt::format(
    "<!DOCTYPE html><html><head><title>cloistra demo</title></head>"
    "<body style=\"margin:0;background:#{:02x}{:02x}{:02x}\"><div style=\"height:100vh\"></div></body></html>",
    PageServer::kRed, PageServer::kGreen, PageServer::kBlue);

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::Start() {
  std::unique_ptr<PageServer> s(new PageServer);
  s->fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->fd_) return Fail(ErrnoError("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s->fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return Fail(ErrnoError("bind 127.0.0.1"));
  if (::listen(s->fd_.get(), 16) != 0) return Fail(ErrnoError("listen"));
  // sin_port was left zero, so the port is known only after bind; Url() needs it read back.
  if (::getsockname(s->fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Fail(ErrnoError("getsockname"));
  s->port_ = ntohs(a.sin_port);
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

PageServer::~PageServer() {
  stop_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
  // Once the accept thread has ended, no worker can be added behind the swap below.
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, because connection() takes it before it returns.
  for (auto& t : workers) t.join();
}

std::string PageServer::Url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void PageServer::serve() {
  while (!stop_) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard l(mu_);
    if (stop_) {
      ::close(c);
      return;
    }
    conns_.push_back(c);
    workers_.emplace_back([this, c] { connection(c); });
  }
}

void PageServer::connection(int c) {
  // Keep-alive: the browser holds its connection, and with it its relay
  // through the daemon, until it ends.
  std::string req;
  char buf[4096];
  for (bool open = true; open;) {
    std::size_t end;
    while (open && (end = req.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0 || req.size() > 64 * 1024) open = false;
      if (n > 0) req.append(buf, static_cast<std::size_t>(n));
    }
    if (!open) break;
    // The space after the slash keeps paths such as /favicon.ico out of the count; they get a 404.
    bool page = req.starts_with("GET / ");
    // Bytes past the blank line stay, as they begin the next request.
    req.erase(0, end + 4);
    if (page) ++pages_;
    const std::string& body = page ? kPage : std::string();
    std::string resp = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                                   page ? "200 OK" : "404 Not Found", body.size(), body);
    open = ::write(c, resp.data(), resp.size()) == static_cast<ssize_t>(resp.size());
  }
  std::lock_guard l(mu_);
  // Removed before the close, under the lock, so the destructor never shuts down a reused
  // descriptor number.
  std::erase(conns_, c);
  ::close(c);
}

}  // namespace cloistra::demo
