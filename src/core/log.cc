#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace cloistra::log {
namespace {

std::mutex mu;
std::vector<int> outputs{STDERR_FILENO};
std::atomic<bool> debug{false};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a broken log output must not take the program down
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void SetOutputs(std::vector<int> fds) {
  std::lock_guard l(mu);
  outputs = std::move(fds);
}

void SetDebug(bool on) { debug = on; }
bool DebugEnabled() { return debug; }

std::string FormatLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view msg) {
  std::string line = FormatLine(msg);
  std::lock_guard l(mu);
  for (int fd : outputs) writeAll(fd, line);
}

}  // namespace cloistra::log
