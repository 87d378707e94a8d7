/*
 * Lets a test see and operate windows on an X server. Screen holds one xcb connection, finds
 * windows by title and copies parts of the root window into a Capture, which keeps its screen
 * position so that later pixel questions use screen coordinates. The button finders turn
 * border-coloured pixels into points that can be passed to Click, which like Xdotool runs the
 * external program in a child process and waits for it. Captures can also be saved as PNG files
 * for a person to look at.
 */
#include "gtk/testutil/screen.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace cloistra::ui::testing {

// The point must lie inside the capture; there is no range check, and the callers here clip first.
// With x=100, y=50 and width=200, At(103, 52) reads from index (2*200+3)*3 = 1209.
Rgb Capture::At(int px, int py) const {
  std::size_t i = (static_cast<std::size_t>(py - y) * width + (px - x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

namespace {
// The channels are promoted to int before subtracting, so a negative difference does not wrap. A
// difference of exactly `t` still matches.
bool near(Rgb a, Rgb b, int t) {
  return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
}
}  // namespace

// The rectangle is clipped to the capture: one that starts at 90 and is 20 wide, on a capture
// starting at 100, covers columns 100 to 109. One wholly outside gives 0.
int Capture::Count(int x0, int y0, int w, int h, Rgb c, int tolerance) const {
  int n = 0;
  for (int py = std::max(y0, y); py < std::min(y0 + h, y + height); ++py)
    for (int px = std::max(x0, x); px < std::min(x0 + w, x + width); ++px)
      if (near(At(px, py), c, tolerance)) ++n;
  return n;
}

// Pixels clipped away count neither here nor in Count, so for the same arguments the two results
// add up to the clipped area.
int Capture::CountOther(int x0, int y0, int w, int h, Rgb c, int tolerance) const {
  int n = 0;
  for (int py = std::max(y0, y); py < std::min(y0 + h, y + height); ++py)
    for (int px = std::max(x0, x); px < std::min(x0 + w, x + width); ++px)
      if (!near(At(px, py), c, tolerance)) ++n;
  return n;
}

// Expects one button in the rectangle: borders of two would merge into one box, with a centre that
// may fall between them.
std::optional<std::pair<int, int>> Capture::ButtonIn(int x0, int y0, int w, int h) const {
  // The default theme draws push buttons with this border on a light face.
  const Rgb border{205, 199, 194};
  int minX = INT32_MAX, minY = INT32_MAX, maxX = -1, maxY = -1;
  for (int py = std::max(y0, y); py < std::min(y0 + h, y + height); ++py)
    for (int px = std::max(x0, x); px < std::min(x0 + w, x + width); ++px)
      if (near(At(px, py), border, 10)) {
        minX = std::min(minX, px), maxX = std::max(maxX, px);
        minY = std::min(minY, py), maxY = std::max(maxY, py);
      }
  // No match leaves maxX at -1. Boxes under 20 wide or 10 high are taken for stray pixels; a box
  // from (100, 40) to (180, 70) gives (140, 55).
  if (maxX < 0 || maxX - minX < 20 || maxY - minY < 10) return std::nullopt;
  return std::make_pair((minX + maxX) / 2, (minY + maxY) / 2);
}

// The chmod follows because mkdir's mode is cut by the umask. A directory that already exists is
// simply used.
std::string ArtefactDir() {
#ifdef CLOISTRA_TEST_ARTEFACTS
  std::string d = CLOISTRA_TEST_ARTEFACTS;
#else
  std::string d = "test-artefacts";
#endif
  // Shared by root's and the test user's runs.
  ::mkdir(d.c_str(), 01777);
  ::chmod(d.c_str(), 01777);
  return d;
}

// Counts border pixels per column, takes the well-filled columns as vertical edges, then keeps the
// pairs of neighbouring edges that enclose a button. All buttons must share one row, since a
// single vertical span serves for them all.
std::vector<std::pair<int, int>> Capture::ButtonsIn(int x0, int y0, int w, int h) const {
  const Rgb border{205, 199, 194};
  int xa = std::max(x0, x), xb = std::min(x0 + w, x + width);
  int ya = std::max(y0, y), yb = std::min(y0 + h, y + height);
  std::vector<int> perColumn(static_cast<std::size_t>(std::max(0, xb - xa)), 0);
  int minY = INT32_MAX, maxY = -1;
  for (int py = ya; py < yb; ++py)
    for (int px = xa; px < xb; ++px)
      if (near(At(px, py), border, 10)) {
        ++perColumn[static_cast<std::size_t>(px - xa)];
        minY = std::min(minY, py), maxY = std::max(maxY, py);
      }
  std::vector<std::pair<int, int>> out;
  if (maxY - minY < 10) return out;
  // Vertical lines: columns bordered along most of the buttons' height.
  std::vector<int> lines;
  for (int i = 0; i < static_cast<int>(perColumn.size()); ++i) {
    // At least 60 percent in whole numbers: for a span of 30, 18 pixels pass (180 against 180) and
    // 17 do not.
    if (perColumn[static_cast<std::size_t>(i)] * 10 < (maxY - minY) * 6) continue;
    // An edge may be several pixels thick; columns at most 2 apart become one line at the
    // rightmost of them.
    if (!lines.empty() && xa + i - lines.back() <= 2) {
      lines.back() = xa + i;
      continue;
    }
    lines.push_back(xa + i);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    int mid = (lines[i - 1] + lines[i]) / 2;
    // The gap between two buttons is also bounded by two lines, but its middle column has no
    // border pixels. Lines at 100, 180, 210 and 290 give centres at 140 and 250, while column 195
    // is empty and is passed over.
    if (lines[i] - lines[i - 1] >= 20 && perColumn[static_cast<std::size_t>(mid - xa)] > 0)
      out.emplace_back(mid, (minY + maxY) / 2);
  }
  return out;
}

// The suffix keeps runs by root and by another user from writing to the same file.
Result<std::string> Capture::Save(const std::string& name) const {
  std::string path = ArtefactDir() + "/" + name + (::getuid() == 0 ? "" : "-user") + ".png";
  TRY(SaveAs(path));
  return path;
}

Status Capture::SaveAs(const std::string& path) const {
  // The pixbuf borrows the bytes of `rgb` without copying, so it must be released before they
  // change or go away. Rows are packed with no padding, hence the stride of width * 3.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                           nullptr, nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    Error e = Errorf("save {}: {}", path, err ? err->message : "?");
    g_clear_error(&err);
    return Fail(e);
  }
  return {};
}

Result<std::unique_ptr<Screen>> Screen::Open(const std::string& display) {
  int n = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &n);
  // xcb_connect returns an object even when it fails, and that too has to be disconnected.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Fail(Errorf("cannot connect to X display {}", display));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // `n` is the screen number taken from the display name, so the root window belongs to that
  // screen.
  for (int i = 0; i < n; ++i) xcb_screen_next(&it);
  return std::unique_ptr<Screen>(new Screen(c, it.data->root));
}

Screen::~Screen() { xcb_disconnect(c_); }

// The rectangle must lie within the screen, or the server refuses the request and this returns an
// error.
Result<Capture> Screen::Grab(int x, int y, int w, int h) const {
  xcb_get_image_cookie_t ck = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x),
                                            static_cast<int16_t>(y), static_cast<uint16_t>(w),
                                            static_cast<uint16_t>(h), ~0u);
  xcb_generic_error_t* err = nullptr;
  xcb_get_image_reply_t* r = xcb_get_image_reply(c_, ck, &err);
  if (r == nullptr) {
    free(err);
    return Fail(Errorf("GetImage {}x{}+{}+{} failed", w, h, x, y));
  }
  Capture cap{x, y, w, h, {}};
  cap.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  const std::uint8_t* d = xcb_get_image_data(r);
  // Depth 24 in 32-bit units, blue first.
  for (int i = 0; i < w * h; ++i) {
    cap.rgb[i * 3] = d[i * 4 + 2];
    cap.rgb[i * 3 + 1] = d[i * 4 + 1];
    cap.rgb[i * 3 + 2] = d[i * 4];
  }
  free(r);
  return cap;
}

// Creates the atom if the server does not know it yet; a failed request gives XCB_ATOM_NONE.
xcb_atom_t Screen::atom(const char* name) const {
  auto r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(r);
  return a;
}

// The UTF-8 name is preferred, and an absent or empty one falls through to WM_NAME. The length
// limit of 1024 counts 4-byte units, so up to 4096 bytes are read.
std::string Screen::Title(xcb_window_t w) const {
  for (xcb_atom_t prop : {atom("_NET_WM_NAME"), static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
    auto r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    if (r == nullptr) continue;
    int len = xcb_get_property_value_length(r);
    std::string s(static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(len));
    free(r);
    if (!s.empty()) return s;
  }
  return "";
}

// Lists direct children without descending further; `ox` and `oy` are the parent's origin on the
// screen.
void Screen::walk(xcb_window_t w, int ox, int oy, std::vector<Geometry>& out) const {
  auto tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
  if (tree == nullptr) return;
  xcb_window_t* kids = xcb_query_tree_children(tree);
  int n = xcb_query_tree_children_length(tree);
  for (int i = 0; i < n; ++i) {
    auto attr = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
    auto geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, kids[i]), nullptr);
    // A window can vanish between the tree query and these requests; its replies are then null and
    // it is skipped.
    if (attr && geo && attr->map_state == XCB_MAP_STATE_VIEWABLE) {
      Geometry g{kids[i], ox + geo->x, oy + geo->y, geo->width, geo->height};
      out.push_back(g);
    }
    free(attr);
    free(geo);
  }
  free(tree);
}

std::vector<Geometry> Screen::TopLevels() const {
  std::vector<Geometry> top;
  walk(root_, 0, 0, top);
  return top;
}

// Looks at least once, even with a zero timeout. Titles must match exactly, and the window list is
// fetched anew each round because windows come and go.
std::optional<Geometry> Screen::WaitWindow(const std::string& title, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::vector<Geometry> top;
    walk(root_, 0, 0, top);
    for (auto& g : top)
      if (Title(g.id) == title) return g;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void Screen::RequestClose(xcb_window_t w) const {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the message to the client that created the
  // window, which decides whether to close.
  xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  // No reply is awaited, so without the flush the request could stay in the output buffer.
  xcb_flush(c_);
}

Status Xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"xdotool"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `a`, so it must be complete before this loop and stay
  // unchanged until the exec.
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoError("fork"));
  // DISPLAY changes in the child alone. If the exec fails, the child leaves with 127, which the
  // parent reports as a failure.
  if (pid == 0) {
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    ::execvp("xdotool", argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail(Errorf("xdotool {} failed", args.empty() ? "" : args[0]));
  return {};
}

// Move and click go in one xdotool call, and --sync holds the click back until the pointer has
// moved.
Status Click(const std::string& display, int x, int y) {
  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoError("fork"));
  if (pid == 0) {
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    std::string xs = std::to_string(x), ys = std::to_string(y);
    ::execlp("xdotool", "xdotool", "mousemove", "--sync", xs.c_str(), ys.c_str(), "click", "1", nullptr);
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail(Errorf("xdotool click at {},{} failed", x, y));
  return {};
}

}  // namespace cloistra::ui::testing
