// GetInputFocus round trips through the X11 surrogate against the same
// directly on the server's socket.
#include "x11_bench.h"

int main() {
  constexpr int kRoundTrips = 20000;
  constexpr int kRuns = 9;
  auto setup = x11bench::start();
  xcb_connection_t* direct = x11bench::connect(setup.xvfb->SocketPath());
  xcb_connection_t* proxied = x11bench::connect(setup.surrogate->SocketPath());
  auto roundTrips = [](xcb_connection_t* c) {
    for (int i = 0; i < kRoundTrips; ++i) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  roundTrips(direct);  // warm-up
  roundTrips(proxied);
  // Direct and surrogate runs alternate, and each pair gives one ratio, so
  // that a change in the machine's load between runs cancels out.
  std::vector<double> d, p, ratios;
  for (int r = 0; r < kRuns; ++r) {
    d.push_back(x11bench::timed([&] { roundTrips(direct); }));
    p.push_back(x11bench::timed([&] { roundTrips(proxied); }));
    ratios.push_back(p.back() / d.back());
  }
  double md = x11bench::median(d), mp = x11bench::median(p);
  std::printf("x11 round trips: %d GetInputFocus, median of %d runs: direct %.1f ms, surrogate %.1f ms\n", kRoundTrips,
              kRuns, md * 1e3, mp * 1e3);
  std::printf("median time ratio surrogate/direct: %.2f (target <= 1.5)\n", x11bench::median(ratios));
  xcb_disconnect(direct);
  xcb_disconnect(proxied);
}
