/*
 * Lets the user drag a rectangle on an X11 screen and returns it. The function takes the pointer
 * and the keyboard, then reads events in one loop: a press sets the corner, motion redraws the
 * outline, and a release sets the result. `drawn` is the outline now on the screen and `picked`
 * the answer, so whatever is in `drawn` must be drawn once more before the graphics context is
 * freed. Every way out after the resources are made goes through `release`.
 */
#include "capture/x11/X11RegionPicker.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "capture/SourceError.h"
#include "capture/x11/X11Display.h"

namespace {

constexpr uint32_t kEscapeKeysym = 0xff1b;
constexpr uint16_t kCrosshair = 34;  // in the core cursor font

// xcb hands out replies and events as malloc'd memory that the caller must free.
template <typename T>
using Reply = std::unique_ptr<T, void (*)(void*)>;

// Looks only at the key's first keysym, the one without Shift, so held modifiers make no
// difference. Without a reply the key counts as not Escape.
bool isEscape(xcb_connection_t* c, xcb_keycode_t code) {
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, code, 1), nullptr), &std::free);
  if (!mapping || mapping->keysyms_per_keycode == 0) return false;
  return xcb_get_keyboard_mapping_keysyms(mapping.get())[0] == kEscapeKeysym;
}

// From where the drag began to where the pointer is, within the screen.
X11Region between(int x0, int y0, int x1, int y1, const xcb_screen_t& screen) {
  auto clamp = [](int v, int most) { return std::clamp(v, 0, most); };
  x0 = clamp(x0, screen.width_in_pixels);
  x1 = clamp(x1, screen.width_in_pixels);
  y0 = clamp(y0, screen.height_in_pixels);
  y1 = clamp(y1, screen.height_in_pixels);
  // The drag may go in any direction: from (500, 400) to (200, 100) gives 300x300 at (200, 100).
  return {std::abs(x1 - x0), std::abs(y1 - y0), std::min(x0, x1), std::min(y0, y1)};
}

}  // namespace

std::optional<X11Region> pickX11Region(const std::string& display, const std::function<bool()>& cancelled,
                                       NSErrorRef& error) {
  xcb_screen_t* screen = nullptr;
  X11Connection connection = connectX11(display, &screen);
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c) || !screen) {
    error = sourceError("Cannot open the X11 display '" + display + "' to select a region");
    return std::nullopt;
  }
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  xcb_cursor_t cursor = xcb_generate_id(c);
  // In the cursor font each shape is followed by its mask, hence the glyph after the crosshair.
  // The colours are black with a white edge.
  xcb_create_glyph_cursor(c, cursor, font, font, kCrosshair, kCrosshair + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff);
  // Drawn inverted on the root and over every window: drawn twice, it is gone.
  xcb_gcontext_t gc = xcb_generate_id(c);
  // The values must stand in the order of their mask bits, not of the names in the call. XOR with
  // 0xffffff flips the colour bits: 0x123456 becomes 0xedcba9, and a second pass brings it back.
  const uint32_t values[] = {XCB_GX_XOR, 0xffffff, 2, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_create_gc(c, gc, screen->root,
                XCB_GC_FUNCTION | XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH | XCB_GC_SUBWINDOW_MODE, values);
  // Also run when only one of the two grabs succeeded; the server ignores an ungrab of what we do
  // not hold. The flush sends these requests, and the erasing draw queued before them, ahead of
  // the disconnect.
  auto release = [&] {
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_free_gc(c, gc);
    xcb_free_cursor(c, cursor);
    xcb_close_font(c, font);
    xcb_flush(c);
  };
  // The grab brings button and motion events here instead of to the window under the pointer, so
  // the drag does nothing in other programs.
  Reply<xcb_grab_pointer_reply_t> pointer(
      xcb_grab_pointer_reply(
          c,
          xcb_grab_pointer(c, 0, screen->root,
                           XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, screen->root, cursor, XCB_CURRENT_TIME),
          nullptr),
      &std::free);
  Reply<xcb_grab_keyboard_reply_t> keyboard(
      xcb_grab_keyboard_reply(
          c, xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr),
      &std::free);
  if (!pointer || pointer->status != XCB_GRAB_STATUS_SUCCESS || !keyboard ||
      keyboard->status != XCB_GRAB_STATUS_SUCCESS) {
    release();
    error = sourceError("Cannot take the pointer and the keyboard on '" + display +
                        "' to select a region: another program holds them");
    return std::nullopt;
  }
  std::fprintf(stderr, "Drag over the part of the screen to record (Escape or a right click cancels).\n");
  std::optional<X11Region> drawn, picked;
  int x0 = 0, y0 = 0;
  bool dragging = false, cancel = false;
  auto draw = [&](const X11Region& region) {
    const xcb_rectangle_t rectangle{static_cast<int16_t>(region.x), static_cast<int16_t>(region.y),
                                    static_cast<uint16_t>(region.width), static_cast<uint16_t>(region.height)};
    xcb_poly_rectangle(c, screen->root, gc, 1, &rectangle);
  };
  pollfd wait{xcb_get_file_descriptor(c), POLLIN, 0};
  while (!picked && !cancel && !cancelled() && !xcb_connection_has_error(c)) {
    // The queue is looked at before waiting, since events may have been read into it along with a
    // reply. The wait ends after 100 ms at most, so that `cancelled` is asked again.
    Reply<xcb_generic_event_t> event(xcb_poll_for_event(c), &std::free);
    if (!event) {
      ::poll(&wait, 1, 100);
      continue;
    }
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      cancel = isEscape(c, reinterpret_cast<xcb_key_press_event_t*>(event.get())->detail);
    } else if (type == XCB_BUTTON_PRESS) {
      auto* press = reinterpret_cast<xcb_button_press_event_t*>(event.get());
      // Any button but the first cancels, also in the middle of a drag.
      cancel = press->detail != 1;
      dragging = !cancel;
      x0 = press->root_x;
      y0 = press->root_y;
    } else if (type == XCB_MOTION_NOTIFY && dragging) {
      auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event.get());
      // The old outline goes before the new one is drawn; otherwise each motion would leave its
      // rectangle behind.
      if (drawn) draw(*drawn);
      drawn = between(x0, y0, motion->root_x, motion->root_y, *screen);
      draw(*drawn);
      // Polling for events does not send queued requests, so without this the outline would lag
      // behind the pointer.
      xcb_flush(c);
      // Rewrites one line in place; the escape sequence clears what a longer size left behind.
      std::fprintf(stderr, "\r%dx%d+%d+%d\033[K", drawn->width, drawn->height, drawn->x, drawn->y);
    } else if (type == XCB_BUTTON_RELEASE && dragging) {
      auto* up = reinterpret_cast<xcb_button_release_event_t*>(event.get());
      // Cleared even when the rectangle proves too small, so that motion is ignored until the next
      // press. The small outline stays in `drawn` until then and is erased by the next motion or
      // after the loop.
      dragging = false;
      X11Region region = between(x0, y0, up->root_x, up->root_y, *screen);
      // A click without a drag selects nothing: drag again.
      if (region.width >= 2 && region.height >= 2) picked = region;
    }
  }
  if (drawn) draw(*drawn);
  if (drawn) std::fprintf(stderr, "\n");
  release();
  // "Stopped" covers both the caller's `cancelled` and a connection that broke.
  if (!picked) error = sourceError(cancel ? "No region was selected: cancelled" : "No region was selected: stopped");
  return picked;
}
