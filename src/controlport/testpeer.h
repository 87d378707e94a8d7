// Test helper: the daemon's side of one control connection over a socket
// pair, answering each command line with whatever the test's handler says.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controlport/conn.h"

namespace cloistra::controlport::testing {

class TestPeer {
 public:
  // Gets each command line (without CR LF) and returns the bytes to answer.
  using Handler = std::function<std::string(const std::string& line)>;

  explicit TestPeer(Handler h) : handler_(std::move(h)) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    client_ = sv[0];
    server_ = sv[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~TestPeer() {
    ::shutdown(server_, SHUT_RDWR);
    thread_.join();
    ::close(server_);
  }

  // The client end as a Conn (once).
  std::unique_ptr<Conn> Client() { return std::make_unique<Conn>(client_); }

  // Writes bytes the client did not ask for (events).
  void Send(const std::string& raw) {
    std::lock_guard l(writeMu_);
    std::size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(server_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Ends the daemon's side: the client reads end of stream.
  void Hangup() { ::shutdown(server_, SHUT_RDWR); }

  std::vector<std::string> Received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void serve() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(server_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t lf; (lf = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          std::lock_guard l(mu_);
          received_.push_back(line);
        }
        Send(handler_(line));
      }
    }
  }

  Handler handler_;
  int client_ = -1;
  int server_ = -1;
  std::mutex mu_;
  std::mutex writeMu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace cloistra::controlport::testing
