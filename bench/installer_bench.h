// Shared pieces of the installer benchmarks: median timing of a function and
// of a peer command run in the same process, and a bundle-like payload.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace cloistra::bench {

// Median wall time in seconds of `runs` calls of `f`, each after `reset`.
inline double medianSeconds(int runs, const std::function<void()>& f, const std::function<void()>& reset = [] {}) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    reset();
    auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Runs a shell command; a failing peer makes the comparison meaningless.
inline void mustRun(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "peer failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Bytes that compress like a program bundle does: runs of text-like and of
// machine-code-like material, not random noise and not one repeated byte.
inline std::string bundleLikeBytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  static const char words[] = "function return const static void int char struct mozilla browser vesk ";
  for (std::size_t i = 0; i < n;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::size_t run = 64 + (x & 1023);
    bool text = (x >> 20) & 1;
    for (std::size_t j = 0; j < run && i < n; ++j, ++i) {
      if (text) {
        out[i] = words[(i + (x >> 32)) % (sizeof words - 1)];
      } else {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<char>((x >> 56) & (((x >> 40) & 7) == 0 ? 0xff : 0x0f));
      }
    }
  }
  return out;
}

inline void printRatio(const char* what, double ours, const char* peer, double theirs, double goal, bool lowerIsBetter) {
  double ratio = ours / theirs;
  std::printf("%s: %.3f s, %s: %.3f s, ratio %.3f (goal %s %.2f)\n", what, ours, peer, theirs, ratio,
              lowerIsBetter ? "<=" : ">=", goal);
}

}  // namespace cloistra::bench
