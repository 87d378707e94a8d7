// A container's output kept in memory for tests; Ended tells when the
// stream is done, so that nothing is read before the last chunk arrived.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/chan.h"
#include "sandbox/rivara.h"

namespace cloistra::sandbox {

class CaptureSink final : public OutputSink {
 public:
  size_t Write(std::string_view b) override {
    std::lock_guard l(mu_);
    text_.append(b);
    return b.size();
  }
  void Ended() override { done_.Close(); }

  // Waits (at most `wait`) for the end of the stream, then returns all of it.
  std::string Text(Clock::duration wait = std::chrono::seconds(10)) {
    done_.RecvFor(wait);
    std::lock_guard l(mu_);
    return text_;
  }

  std::vector<std::string> Lines(Clock::duration wait = std::chrono::seconds(10)) {
    std::string t = Text(wait);
    std::vector<std::string> out;
    for (size_t i = 0, j; (j = t.find('\n', i)) != std::string::npos; i = j + 1) out.push_back(t.substr(i, j - i));
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
  Chan<int> done_{0};
};

}  // namespace cloistra::sandbox
