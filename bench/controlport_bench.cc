// The control-port client against plain byte handling in the same run:
// 1. decoding an 8 MiB data-block reply (the size of a full relay listing)
//    against only finding its line ends with memchr;
// 2. sequential command round trips through Conn with its reader thread
//    against raw write/read of the same lines on the same kind of socket.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controlport/conn.h"
#include "controlport/reply.h"

using namespace cloistra;
using BenchClock = std::chrono::steady_clock;

namespace {

// Runs `f` `runs` times and returns the shortest time in seconds, the one least disturbed by other
// load. `runs` must be at least 1, since the minimum of an empty vector is dereferenced.
template <class F>
double bestOf(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = BenchClock::now();
    f();
    t.push_back(std::chrono::duration<double>(BenchClock::now() - start).count());
  }
  return *std::min_element(t.begin(), t.end());
}

// Answers every line with "250 OK" until the peer goes.
std::thread echoServer(int fd) {
  // The thread takes over `fd` and closes it when it ends, so the caller only joins it.
  return std::thread([fd] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::string out;
      // One read may hold several lines or part of one: each full line adds a reply to `out`, and
      // an unfinished tail stays in `buf` for the next read.
      for (std::size_t lf; (lf = buf.find('\n')) != std::string::npos;) {
        buf.erase(0, lf + 1);
        out += "250 OK\r\n";
      }
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  });
}

}  // namespace

int main() {
  std::string reply = "250+ns/all=\r\n";
  // The size is checked before each pair of lines, so the reply ends slightly over 8 MiB.
  while (reply.size() < (8u << 20)) {
    reply += "r relay AAAAAAAAAAAAAAAAAAAAAAAAAAA 2026-12-20 03:00:00 192.0.2.1 9001 0\r\n";
    reply += "s Fast Guard Running Stable Valid\r\n";
  }
  reply += ".\r\n250 OK\r\n";

  std::size_t lines = 0;
  double decode = bestOf(5, [&] {
    auto r = controlport::DecodeResponse(reply);
    if (!r || !r->has_value()) std::abort();
    lines = (*r)->resp.RawLines.size();
  });
  std::size_t scanned = 0;
  double scan = bestOf(5, [&] {
    scanned = 0;
    // The length left shrinks as `p` moves past each line end; after the last one it is 0, memchr
    // returns null and the loop stops.
    for (const char* p = reply.data(); (p = static_cast<const char*>(std::memchr(p, '\n', reply.data() + reply.size() - p)));
         ++p) {
      ++scanned;
    }
  });
  // Both sides must have seen the same number of lines, counting the opening line, the lone dot
  // and the final 250 OK.
  if (scanned != lines) std::abort();
  std::printf("decode 8 MiB reply: %.2f ms, memchr line scan: %.2f ms, ratio %.1f\n", decode * 1e3, scan * 1e3,
              decode / scan);

  constexpr int kRoundTrips = 20000;
  double conn;
  {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    std::thread server = echoServer(sv[1]);
    controlport::Conn c(sv[0]);
    c.StartAsyncReader();
    conn = bestOf(3, [&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        if (!c.Request("GETINFO version")) std::abort();
      }
    });
    (void)c.Close();
    // The server leaves its loop only once its peer is gone, so joining before the Close would
    // hang.
    server.join();
  }
  double raw;
  {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    std::thread server = echoServer(sv[1]);
    raw = bestOf(3, [&] {
      char buf[64];
      for (int i = 0; i < kRoundTrips; ++i) {
        // 15 characters plus CR and LF make 17 bytes.
        if (::send(sv[0], "GETINFO version\r\n", 17, MSG_NOSIGNAL) != 17) std::abort();
        std::size_t got = 0;
        // The answer "250 OK\r\n" is 8 bytes and may arrive in pieces; with one request
        // outstanding, nothing follows it.
        while (got < 8) {
          ssize_t n = ::read(sv[0], buf + got, sizeof buf - got);
          if (n <= 0) std::abort();
          got += static_cast<std::size_t>(n);
        }
      }
    });
    ::shutdown(sv[0], SHUT_RDWR);
    server.join();
    ::close(sv[0]);
  }
  std::printf("%d round trips: Conn %.1f ms, raw socket %.1f ms, ratio %.2f\n", kRoundTrips, conn * 1e3, raw * 1e3,
              conn / raw);
  return 0;
}
