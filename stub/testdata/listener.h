// A listening local socket standing in for a surrogate: it keeps what each
// connection sent, read once the connecting program has ended.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/fd.h"

namespace cloistra::stubtest {

struct Listener {
  std::string path;
  UniqueFd fd;

  explicit Listener(std::string p) : path(std::move(p)) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof a.sun_path) << path;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path << ": " << strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 64), 0);
  }

  // What each connection made so far sent, read to its end: every peer
  // must have closed its end.
  std::multiset<std::string> Received() {
    std::multiset<std::string> got;
    for (;;) {
      UniqueFd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) break;
      std::string text;
      char buf[256];
      ssize_t n;
      while ((n = ::read(c.get(), buf, sizeof buf)) > 0) text.append(buf, n);
      got.insert(text);
    }
    return got;
  }
};

}  // namespace cloistra::stubtest
