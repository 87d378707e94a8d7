// X helpers for the end-to-end tests: pixels of the root window and
// a window manager's close request to the browser's windows.
#pragma once
#include <xcb/xcb.h>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace xwindows {

// The colour (0xRRGGBB) of each of `points` on the root window of `display`.
inline std::vector<uint32_t> RootPixels(const std::string& display, const std::vector<std::pair<int, int>>& points) {
  std::vector<uint32_t> out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return out;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  for (auto [x, y] : points) {
    auto* r = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, int16_t(x), int16_t(y), 1, 1, ~0u),
                                  nullptr);
    uint32_t v = 0;
    if (r && xcb_get_image_data_length(r) >= 4) std::memcpy(&v, xcb_get_image_data(r), 4);
    out.push_back(v & 0xffffff);
    free(r);
  }
  xcb_disconnect(c);
  return out;
}

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

// Sends WM_DELETE_WINDOW, as a window manager's close button does, to every
// top-level window whose WM_CLASS holds `cls`; returns how many got it.
inline int CloseWindowsOfClass(const std::string& display, const std::string& cls) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return 0;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), del = atom(c, "WM_DELETE_WINDOW");
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, s->root), nullptr);
  int sent = 0;
  if (tree) {
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* p = xcb_get_property_reply(
          c, xcb_get_property(c, 0, kids[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
      std::string v = p ? std::string(static_cast<const char*>(xcb_get_property_value(p)),
                                       size_t(xcb_get_property_value_length(p)))
                        : "";
      free(p);
      auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
      bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      free(a);
      if (v.find(cls) == std::string::npos || !viewable) continue;
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = kids[i];
      ev.type = protocols;
      ev.data.data32[0] = del;
      ev.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c, 0, kids[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
      ++sent;
    }
    free(tree);
  }
  xcb_flush(c);
  xcb_disconnect(c);
  return sent;
}

}  // namespace xwindows
