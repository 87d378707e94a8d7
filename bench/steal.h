// What the host took from this machine while a figure was measured. On a
// virtual machine, the time a processor is ready to run but not running
// (steal) holds the host's delay in running a processor woken from idle,
// which these benchmarks pay at every hop: busy loops saw 0-1 % steal while
// a SOCKS ping-pong saw 28 %, at the same time. How long that delay is moves
// with the host's load and weighs on every wake-up of either side; printed
// next to a ratio, it tells how far to trust it.
#pragma once

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

class StealMeter {
 public:
  StealMeter() : start_(read()) {}

  // Prints the share of steal in the busy processor time since the meter
  // was made (or last printed) and the load average, then starts again.
  void Print(const char* figure) {
    Times end = read();
    double busy = 0, steal = 0;
    for (std::size_t i = 0; i < end.size(); ++i) {
      double d = static_cast<double>(end[i] - start_[i]);
      if (i != kIdle && i != kIowait) busy += d;
      if (i == kSteal) steal = d;
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    if (busy > 0) {
      std::printf("host during %s: steal %.0f %% of the busy processor time, load average %.2f\n", figure,
                  100 * steal / busy, load);
    }
    start_ = end;
  }

 private:
  // The first eight fields of /proc/stat's "cpu" line: user, nice, system,
  // idle, iowait, irq, softirq, steal (guest time is within user already).
  using Times = std::array<unsigned long long, 8>;
  static constexpr std::size_t kIdle = 3, kIowait = 4, kSteal = 7;

  static Times read() {
    Times t{};
    std::ifstream f("/proc/stat");
    std::string cpu;
    f >> cpu;
    for (auto& v : t) f >> v;
    return t;
  }

  Times start_;
};

}  // namespace bench
