// Shared pieces of the installer benchmarks: two sides timed in alternating
// rounds, a peer command run from the benchmark, and a bundle-like payload.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace cloistra::bench {

// Wall time in seconds of one call of `f`.
inline double secondsOf(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One side of a comparison: what is timed, and what readies the next run
// (outside the timing).
struct Side {
  const char* name;
  std::function<void()> run;
  std::function<void()> reset = [] {};
};

// Runs both sides once per round, the order swapped every round so that
// neither always finds the caches warmed by the other; prints each round and
// the median of the per-round ratios (ours / theirs), which a slow moment of
// the machine moves far less than a ratio of separate medians.
inline void compareAlternating(const char* what, int rounds, const Side& ours, const Side& theirs, double goal) {
  std::vector<double> tOurs, tTheirs, ratios;
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    for (int k = 0; k < 2; ++k) {
      bool oursNow = (k == 0) == (i % 2 == 0);
      const Side& s = oursNow ? ours : theirs;
      s.reset();
      (oursNow ? a : b) = secondsOf(s.run);
    }
    tOurs.push_back(a);
    tTheirs.push_back(b);
    ratios.push_back(a / b);
    std::printf("  round %d: %s %.3f s, %s %.3f s, ratio %.3f\n", i + 1, ours.name, a, theirs.name, b, a / b);
  }
  std::printf("%s: %s median %.3f s, %s median %.3f s, median ratio %.3f over %d rounds (goal <= %.2f)\n", what,
              ours.name, median(tOurs), theirs.name, median(tTheirs), median(ratios), rounds, goal);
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

}  // namespace cloistra::bench
