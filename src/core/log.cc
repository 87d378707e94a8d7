#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace cloistra::log {
namespace {

std::mutex mu;
// Never destroyed: detached threads (a container's output copy, say) may
// still be logging while the process exits and runs its destructors.
std::vector<int>& outputs = *new std::vector<int>{STDERR_FILENO};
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

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = at(i);
    // The length of the UTF-8 sequence that `c` begins (0: none that may
    // stand), and the range of its second byte.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      n = (c >= 0x20 && c != 0x7f) || c == '\t' ? 1 : 0;
    } else if (c >= 0xc2 && c < 0xe0) {
      n = 2;
      if (c == 0xc2) lo = 0xa0;  // U+0080 to U+009F are the C1 controls
    } else if (c >= 0xe0 && c < 0xf0) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c < 0xf5) {
      n = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
    }
    bool ok = n > 0 && i + n <= text.size();
    if (ok && n > 1) ok = at(i + 1) >= lo && at(i + 1) <= hi;
    for (std::size_t k = 2; ok && k < n; ++k) ok = (at(i + k) & 0xc0) == 0x80;
    if (ok) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  return out;
}

void Print(std::string_view msg) {
  std::string line = FormatLine(msg);
  std::lock_guard l(mu);
  for (int fd : outputs) writeAll(fd, line);
}

}  // namespace cloistra::log
