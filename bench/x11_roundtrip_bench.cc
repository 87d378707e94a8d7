// GetInputFocus round trips through the X11 surrogate (in its own process)
// and through xtrace, a proxy written independently that parses and logs
// every message, each against the same directly on the server's socket.
#include "x11_bench.h"

#include <functional>

#include "steal.h"

int main() {
  // Many short rounds, so that the load of a busy machine changes less
  // within a round than across the run.
  constexpr int kRoundTrips = 4000;
  constexpr int kRuns = 31;
  auto setup = x11bench::start(/*withXtrace=*/true);
  xcb_connection_t* direct = x11bench::connect(setup.xvfb->SocketPath());
  xcb_connection_t* proxied = x11bench::connect(setup.surrogate->SocketPath());
  xcb_connection_t* traced = x11bench::connect(setup.xtrace->SocketPath());
  auto roundTrips = [](xcb_connection_t* c) {
    for (int i = 0; i < kRoundTrips; ++i) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  roundTrips(direct);  // warm-up
  roundTrips(proxied);
  roundTrips(traced);
  bench::StealMeter steal;
  // The three alternate round by round, and each round gives one ratio per
  // proxy, so that a change in the machine's load between rounds cancels out.
  std::vector<double> d, p, t, pRatios, tRatios;
  double pCpu = 0, tCpu = 0;  // processor time of each proxy over its rounds
  // Which goes first turns round by round, so that none always runs right
  // after another (a proxy's threads still winding down, a processor just
  // woken).
  const std::function<void()> sides[] = {
      [&] { d.push_back(x11bench::timed([&] { roundTrips(direct); })); },
      [&] {
        double c0 = setup.surrogate->CpuSeconds();
        p.push_back(x11bench::timed([&] { roundTrips(proxied); }));
        pCpu += setup.surrogate->CpuSeconds() - c0;
      },
      [&] {
        double c0 = setup.xtrace->CpuSeconds();
        t.push_back(x11bench::timed([&] { roundTrips(traced); }));
        tCpu += setup.xtrace->CpuSeconds() - c0;
      },
  };
  for (int r = 0; r < kRuns; ++r) {
    for (int k = 0; k < 3; ++k) sides[(r + k) % 3]();
    pRatios.push_back(p.back() / d.back());
    tRatios.push_back(t.back() / d.back());
    std::printf("round %d: direct %.1f ms, surrogate %.1f ms (%.2f), xtrace %.1f ms (%.2f)\n", r + 1, d.back() * 1e3,
                p.back() * 1e3, pRatios.back(), t.back() * 1e3, tRatios.back());
  }
  std::printf("x11 round trips: %d GetInputFocus, median of %d rounds: direct %.1f ms, surrogate %.1f ms, xtrace %.1f ms\n",
              kRoundTrips, kRuns, x11bench::median(d) * 1e3, x11bench::median(p) * 1e3, x11bench::median(t) * 1e3);
  std::printf("median time ratio surrogate/direct: %.2f (target <= 1.3)\n", x11bench::median(pRatios));
  std::printf("median time ratio xtrace/direct: %.2f\n", x11bench::median(tRatios));
  std::printf("processor time per round trip: surrogate %.1f us, xtrace %.1f us\n", pCpu / (kRuns * kRoundTrips) * 1e6,
              tCpu / (kRuns * kRoundTrips) * 1e6);
  steal.Print("the round trips");
  xcb_disconnect(direct);
  xcb_disconnect(proxied);
  xcb_disconnect(traced);
}
