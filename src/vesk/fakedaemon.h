// Test helper: a scripted control port on a unix socket, standing in for
// the daemon where a test needs exact control over replies, events and
// timing. Each command line is answered by `answer`, which may also send
// events through the connection first.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/net.h"

namespace cloistra::vesk {

class FakeDaemon {
 public:
  struct Conn {
    explicit Conn(int f) : fd(f) {}
    int fd;
    std::mutex mu;
    void Send(std::string_view text) {
      std::lock_guard l(mu);
      (void)writeAll(fd, text);
    }
  };
  // Returns the reply text (CR LF lines) for one command line.
  using Answer = std::function<std::string(const std::string& line, Conn& c)>;

  FakeDaemon(std::string path, Answer answer) : answer_(std::move(answer)) {
    auto l = Listener::Unix(path);
    if (!l) std::abort();
    l_ = std::move(*l);
    l_->Serve([this](Fd fd) { serve(std::move(fd)); });
  }
  ~FakeDaemon() { l_->Close(); }

  // Every command line received, in order.
  std::vector<std::string> Commands() {
    std::lock_guard l(mu_);
    return commands_;
  }
  // Writes `text` to every open connection (blocking while the peer does not read).
  void Broadcast(const std::string& text) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard l(mu_);
      conns = open_;
    }
    for (auto& c : conns) c->Send(text);
  }
  // Ends every open connection, as a crashing daemon would.
  void Hangup() {
    std::lock_guard l(mu_);
    for (auto& c : open_) ::shutdown(c->fd, SHUT_RDWR);
  }

 private:
  void serve(Fd fd) {
    auto conn = std::make_shared<Conn>(fd.get());
    Conn& c = *conn;
    {
      std::lock_guard l(mu_);
      open_.push_back(conn);
    }
    std::string buf;
    char chunk[4096];
    for (;;) {
      std::size_t lf = buf.find('\n');
      if (lf == std::string::npos) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      {
        std::lock_guard l(mu_);
        commands_.push_back(line);
      }
      c.Send(answer_(line, c));
    }
    std::lock_guard l(mu_);
    std::erase(open_, conn);
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::shared_ptr<Conn>> open_;
  std::unique_ptr<Listener> l_;
};

}  // namespace cloistra::vesk
