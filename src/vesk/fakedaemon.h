// Test helpers: a server whose connection threads all end before it does,
// and on it a scripted control port standing in for the daemon where a test
// needs exact control over replies, events and timing.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/listener.h"
#include "net/relay.h"
#include "net/socket.h"

namespace cloistra::vesk {

// Runs `handler` on a thread per connection. Destruction stops accepting,
// shuts every open connection down and joins every thread, so no handler
// outlives the objects it uses.
class TestServer {
 public:
  TestServer(std::unique_ptr<net::Listener> l, std::function<void(int fd)> handler)
      : l_(std::move(l)), handler_(std::move(handler)) {
    accept_ = std::thread([this] {
      while (auto c = l_->Accept()) {
        std::lock_guard lk(mu_);
        int fd = c->get();
        open_.push_back(fd);
        threads_.emplace_back([this, c = std::move(*c)]() mutable {
          handler_(c.get());
          std::lock_guard lk(mu_);
          std::erase(open_, c.get());
        });
      }
    });
  }
  ~TestServer() {
    l_->Close();
    accept_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string Address() const { return l_->Address(); }

 private:
  std::unique_ptr<net::Listener> l_;
  std::function<void(int)> handler_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;  // only appended to while accepting
  std::thread accept_;
};

class FakeDaemon {
 public:
  struct Conn {
    explicit Conn(int f) : fd(f) {}
    int fd;
    std::mutex mu;
    void Send(std::string_view text) {
      std::lock_guard l(mu);
      (void)net::WriteAll(fd, text);
    }
  };
  // Returns the reply text (CR LF lines) for one command line.
  using Answer = std::function<std::string(const std::string& line, Conn& c)>;

  FakeDaemon(std::string path, Answer answer) : answer_(std::move(answer)) {
    auto l = net::Listener::Unix(path);
    if (!l) std::abort();
    server_ = std::make_unique<TestServer>(std::move(*l), [this](int fd) { serve(fd); });
  }
  // The server goes first: its threads use everything else.
  ~FakeDaemon() { server_.reset(); }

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
  void serve(int fd) {
    auto conn = std::make_shared<Conn>(fd);
    {
      std::lock_guard l(mu_);
      open_.push_back(conn);
    }
    std::string buf;
    char chunk[4096];
    for (;;) {
      std::size_t lf = buf.find('\n');
      if (lf == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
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
      conn->Send(answer_(line, *conn));
    }
    std::lock_guard l(mu_);
    std::erase(open_, conn);
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::shared_ptr<Conn>> open_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace cloistra::vesk
