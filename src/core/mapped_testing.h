// Test helpers: whether a shared library is mapped into this process, for
// the tests that check a library is loaded only while it is needed.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace cloistra::testutil {

// `file` is the start of the library's file name ("libcurl.so").
inline bool LibraryMapped(std::string_view file) {
  const std::string needle = "/" + std::string(file);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A library given back on another thread goes just after that thread says
// so; this waits up to `limit` for it.
inline bool LibraryUnmappedWithin(std::string_view file, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    if (!LibraryMapped(file)) return true;
  }
  return !LibraryMapped(file);
}

}  // namespace cloistra::testutil
