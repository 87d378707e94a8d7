// 256 MiB of PutImage (big requests) through the X11 surrogate (in its own
// process) against the same directly on the server's socket.
#include <cstring>

#include "steal.h"
#include "x11_bench.h"

int main() {
  constexpr int kSide = 1024;
  constexpr std::size_t kImage = std::size_t{kSide} * kSide * 4;  // 4 MiB at 32 bits a pixel
  constexpr std::size_t kTotal = std::size_t{256} << 20;
  // Odd, so that the median is a measured run: index 15 / 2 = 7 of the sorted values.
  constexpr int kRuns = 15;
  auto setup = x11bench::start();
  std::vector<std::uint8_t> pixels(kImage);
  for (std::size_t i = 0; i < kImage; ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  // Gives a connection its own pixmap and graphics context to draw with. The pixmap takes the
  // root's depth, which the images pushed later must match.
  auto prepare = [](xcb_connection_t* c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pm, screen->root, kSide, kSide);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pm, 0, nullptr);
    return std::pair(pm, gc);
  };
  xcb_connection_t* direct = x11bench::connect(setup.xvfb->SocketPath());
  xcb_connection_t* proxied = x11bench::connect(setup.surrogate->SocketPath());
  auto d = prepare(direct), p = prepare(proxied);
  // One depth serves both connections, since the surrogate fronts the same Xvfb.
  std::uint8_t depth = xcb_setup_roots_iterator(xcb_get_setup(direct)).data->root_depth;
  auto push = [&](xcb_connection_t* c, std::pair<xcb_pixmap_t, xcb_gcontext_t> t) {
    // 256 MiB / 4 MiB makes 64 requests a push.
    for (std::size_t sent = 0; sent < kTotal; sent += kImage) {
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, t.first, t.second, kSide, kSide, 0, 0, 0, depth, kImage,
                    pixels.data());
    }
    // PutImage has no reply, so sending alone proves nothing. The server handles a connection's
    // requests in order, so this reply comes only after the last image; without the wait the timer
    // would stop with data still queued. A failed connection yields null, which free accepts.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // all of it was handled
    if (xcb_connection_has_error(c)) {
      std::fprintf(stderr, "connection failed\n");
      std::exit(1);
    }
  };
  push(direct, d);  // warm-up
  push(proxied, p);
  bench::StealMeter steal;
  // Alternating runs, one ratio per pair, as in the round-trip benchmark.
  std::vector<double> td, tp, ratios;
  for (int r = 0; r < kRuns; ++r) {
    // Bytes over seconds, scaled to MiB: a push of 0.1 s counts as 2560 MiB/s.
    td.push_back(kTotal / x11bench::timed([&] { push(direct, d); }) / (1 << 20));
    tp.push_back(kTotal / x11bench::timed([&] { push(proxied, p); }) / (1 << 20));
    // A ratio of throughputs, so below 1 means the surrogate is slower.
    ratios.push_back(tp.back() / td.back());
    std::printf("round %d: direct %.0f MiB/s, surrogate %.0f MiB/s (%.2f)\n", r + 1, td.back(), tp.back(), ratios.back());
  }
  double md = x11bench::median(td), mp = x11bench::median(tp);
  std::printf(
      "x11 bulk: 256 MiB of 4 MiB PutImage requests, median of %d runs: direct %.0f MiB/s, surrogate %.0f MiB/s\n",
      kRuns, md, mp);
  // The median of the per-round ratios, which can differ from mp / md.
  std::printf("median throughput ratio surrogate/direct: %.2f (target >= 0.95)\n", x11bench::median(ratios));
  steal.Print("the bulk runs");
  xcb_disconnect(direct);
  xcb_disconnect(proxied);
}
