/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which cuts
 * request heads out of the byte stream, records them under mu_ and lets the handler write the
 * answer to the raw socket. Bytes after a head's blank line count as the start of the next head,
 * so a request must carry no body. Shutdown stops the listener first, then the connections, and
 * closes connection descriptors only once their threads are joined.
 */
#include "download/testing/http_server.h"

#include <arpa/inet.h>
#include <strings.h>

namespace cloistra::download::testing {

std::string Recorded::Header(const std::string& name) const {
  // Starting at the first CRLF skips the request line; the first header whose name matches,
  // ignoring case, wins.
  size_t pos = raw.find("\r\n");
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    size_t end = raw.find("\r\n", pos + 2);
    std::string line = raw.substr(pos + 2, end - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() && strncasecmp(line.data(), name.data(), colon) == 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return "";
}

HTTPServer::HTTPServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 16);
  // sin_port was left at 0, so the kernel picked a free port, which getsockname reports.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard l(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

HTTPServer::~HTTPServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  accept_.join();
  ::close(listenFd_);
  {
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // mu_ must be free here, since serve takes it to record a request. With accept_ joined, conns_
  // can no longer grow.
  for (auto& t : conns_) t.join();
  for (int fd : fds_) ::close(fd);
}

void HTTPServer::serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    Recorded r;
    r.raw = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    auto sp1 = r.raw.find(' '), sp2 = r.raw.find(' ', sp1 + 1);
    r.method = r.raw.substr(0, sp1);
    r.target = r.raw.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard l(mu_);
      reqs_.push_back(r);
    }
    HTTPConn c{fd};
    handler_(r, c);
    if (!c.keepOpen || stop_) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

std::string Head(const std::string& status, const std::vector<std::string>& headers) {
  std::string s = "HTTP/1.1 " + status + "\r\n";
  for (const auto& h : headers) s += h + "\r\n";
  return s + "\r\n";
}

}  // namespace cloistra::download::testing
