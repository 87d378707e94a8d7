// Helpers for tests that drive the real interface on an X server: screen
// captures (saved as PNG test artefacts), top-level windows found by title,
// clicks through xdotool and the window manager's close request.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace cloistra::ui::testing {

struct Rgb {
  std::uint8_t r, g, b;
};

// A capture of the root window (or a part of it), 8-bit RGB.
struct Capture {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb At(int px, int py) const;  // screen coordinates
  // Pixels in the rectangle (screen coordinates) whose colour is within
  // `tolerance` of `c` in each channel.
  int Count(int x0, int y0, int w, int h, Rgb c, int tolerance) const;
  // Pixels in the rectangle that differ from `c` by more than `tolerance`.
  int CountOther(int x0, int y0, int w, int h, Rgb c, int tolerance) const;
  // The centre of the push button in the rectangle: the bounding box of the
  // pixels in the theme's button border colour.
  std::optional<std::pair<int, int>> ButtonIn(int x0, int y0, int w, int h) const;
  // The centres of the push buttons in a row within the rectangle, left to
  // right: between the vertical border lines, where the border also runs
  // along the top and bottom.
  std::vector<std::pair<int, int>> ButtonsIn(int x0, int y0, int w, int h) const;
  // Writes a PNG into the artefact directory; returns its path.
  Result<std::string> Save(const std::string& name) const;
  // Writes a PNG at `path`.
  Status SaveAs(const std::string& path) const;
};

struct Geometry {
  xcb_window_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// One connection to `display` (DISPLAY when empty).
class Screen {
 public:
  static Result<std::unique_ptr<Screen>> Open(const std::string& display = "");
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Result<Capture> Grab(int x, int y, int w, int h) const;
  Result<Capture> Grab(const Geometry& g) const { return Grab(g.x, g.y, g.width, g.height); }
  // The mapped top-level window whose title is `title`, waiting up to `timeout`.
  std::optional<Geometry> WaitWindow(const std::string& title, std::chrono::milliseconds timeout) const;
  // Every mapped top-level window.
  std::vector<Geometry> TopLevels() const;
  // The window's text of WM_NAME / _NET_WM_NAME.
  std::string Title(xcb_window_t w) const;
  // Sends the window manager's close request (WM_DELETE_WINDOW).
  void RequestClose(xcb_window_t w) const;

 private:
  Screen(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}
  void walk(xcb_window_t w, int ox, int oy, std::vector<Geometry>& out) const;
  xcb_atom_t atom(const char* name) const;
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// xdotool: moves the pointer to (x, y) and clicks button 1.
Status Click(const std::string& display, int x, int y);
// xdotool with `args` on `display`; fails unless it exits with 0.
Status Xdotool(const std::string& display, const std::vector<std::string>& args);

// Where test artefacts go (created on first use).
std::string ArtefactDir();

}  // namespace cloistra::ui::testing
