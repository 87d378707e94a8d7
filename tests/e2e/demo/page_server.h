// A loopback web server with one page of a single colour, so that a few
// pixels of a screen capture tell whether the browser drew it. It counts
// the requests for the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace cloistra::demo {

class PageServer {
 public:
  // Listens on 127.0.0.1 on a port the kernel picks.
  static Result<std::unique_ptr<PageServer>> Start();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string Url() const;
  int PageRequests() const { return pages_; }

  // The page's background, as the browser draws it.
  static constexpr std::uint8_t kRed = 0x00, kGreen = 0xc0, kBlue = 0x40;

 private:
  PageServer() = default;
  void serve();
  void connection(int fd);

  UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pages_{0};
  std::mutex mu_;
  std::vector<int> conns_;  // shut down at the end, so their threads end
  std::vector<std::thread> workers_;
};

}  // namespace cloistra::demo
