// A scripted HTTP/1.1 server on a loopback port, for tests that need
// answers nginx will not give (refused HEAD, lying lengths, stalls). Each
// request is handed to the handler with its connection; the handler writes
// the raw answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloistra::download::testing {

struct HTTPConn {
  int fd;
  bool keepOpen = true;  // set false to close after this answer
  bool Write(const std::string& s) const { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
};

struct Recorded {
  std::string method, target, raw;
  std::string Header(const std::string& name) const;  // "" when absent
};

class HTTPServer {
 public:
  using Handler = std::function<void(const Recorded& req, HTTPConn& conn)>;
  explicit HTTPServer(Handler h);
  ~HTTPServer();

  int Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Recorded> Requests() const {
    std::lock_guard l(mu_);
    return reqs_;
  }

 private:
  void serve(int fd);
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<Recorded> reqs_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

// "HTTP/1.1 <status>\r\n" + headers + "\r\n".
std::string Head(const std::string& status, const std::vector<std::string>& headers);

}  // namespace cloistra::download::testing
