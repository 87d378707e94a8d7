// GetInputFocus round trips through the X11 surrogate (in its own process)
// and through xtrace, a proxy written independently that parses and logs
// every message, each against the same directly on the server's socket.
#include "x11_bench.h"

int main() {
  constexpr int kRoundTrips = 20000;
  constexpr int kRuns = 9;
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
  // The three alternate round by round, and each round gives one ratio per
  // proxy, so that a change in the machine's load between rounds cancels out.
  std::vector<double> d, p, t, pRatios, tRatios;
  for (int r = 0; r < kRuns; ++r) {
    d.push_back(x11bench::timed([&] { roundTrips(direct); }));
    p.push_back(x11bench::timed([&] { roundTrips(proxied); }));
    t.push_back(x11bench::timed([&] { roundTrips(traced); }));
    pRatios.push_back(p.back() / d.back());
    tRatios.push_back(t.back() / d.back());
    std::printf("round %d: direct %.1f ms, surrogate %.1f ms (%.2f), xtrace %.1f ms (%.2f)\n", r + 1, d.back() * 1e3,
                p.back() * 1e3, pRatios.back(), t.back() * 1e3, tRatios.back());
  }
  std::printf("x11 round trips: %d GetInputFocus, median of %d rounds: direct %.1f ms, surrogate %.1f ms, xtrace %.1f ms\n",
              kRoundTrips, kRuns, x11bench::median(d) * 1e3, x11bench::median(p) * 1e3, x11bench::median(t) * 1e3);
  std::printf("median time ratio surrogate/direct: %.2f (target <= 1.3)\n", x11bench::median(pRatios));
  std::printf("median time ratio xtrace/direct: %.2f\n", x11bench::median(tRatios));
  xcb_disconnect(direct);
  xcb_disconnect(proxied);
  xcb_disconnect(traced);
}
