// Whether libcurl is mapped into this process, for the tests that check it
// is loaded only while transfers run.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace cloistra::download {

inline bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// A transfer ended elsewhere gives libcurl back on its own thread just
// after it says so; this waits up to five seconds for that.
inline bool CurlUnmappedSoon() {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    if (!CurlMapped()) return true;
  }
  return !CurlMapped();
}

}  // namespace cloistra::download
