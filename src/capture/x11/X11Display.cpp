/*
 * Opens short-lived connections to X11 displays to read their sizes or to let the user click a
 * window. Both go through connectX11, which turns the screen number in a display name into a
 * screen. Listing the displays turns each socket name into a display name and keeps those that
 * describeX11Display can open. Picking a window holds the pointer from the grab until the button
 * is released, then hands it back.
 */
#include "capture/x11/X11Display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "capture/SourceError.h"

// The screen points into memory owned by the connection, so it must not be used once the
// connection is closed.
X11Connection connectX11(const std::string& display, xcb_screen_t** screen) {
  int number = 0;
  X11Connection connection(xcb_connect(display.c_str(), &number), &xcb_disconnect);
  *screen = nullptr;
  if (xcb_connection_has_error(connection.get())) return connection;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // ":0.1" sets `number` to 1: with two screens one step reaches the second, with a single screen
  // `rem` drops to 0 and the result is null.
  for (; screens.rem && number > 0; --number) xcb_screen_next(&screens);
  *screen = screens.rem ? screens.data : nullptr;
  return connection;
}

namespace {

// libxcb writes an X server's refusal (a display that wants a cookie this
// user lacks) to stderr itself. While a display is only looked at, that is
// noise: the caller says in its own words what cannot be opened. Only for
// the programs' single-threaded starts (the list of sources, the settings'
// report), since it takes stderr from the whole process meanwhile.
class QuietStderr {
 public:
  QuietStderr() : _saved(::dup(STDERR_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirected only when the old stderr was saved, since the destructor could not put it back
    // otherwise.
    if (_saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (_saved < 0) return;
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int _saved;
};

}  // namespace

std::optional<X11Screen> describeX11Display(const std::string& display) {
  xcb_screen_t* screen = nullptr;
  // Declared outside the block so that it outlives `quiet`: stderr is back as soon as the
  // connecting is done.
  X11Connection connection(nullptr, &xcb_disconnect);
  {
    QuietStderr quiet;
    connection = connectX11(display, &screen);
  }
  if (xcb_connection_has_error(connection.get()) || !screen) return std::nullopt;
  return X11Screen{display, screen->width_in_pixels, screen->height_in_pixels};
}

std::vector<X11Screen> listX11Displays() {
  std::vector<X11Screen> found;
  // A directory that cannot be opened gives an empty list instead of an exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp/.X11-unix", ignored)) {
    std::string name = entry.path().filename().string();
    // "X10" passes and becomes ":10"; "X" alone or "X1a" is skipped.
    if (name.size() < 2 || name[0] != 'X' || name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
    if (auto screen = describeX11Display(":" + name.substr(1))) found.push_back(*screen);
  }
  // Ordered by number, past the colon: as text, ":10" would come before ":2".
  std::sort(found.begin(), found.end(), [](const X11Screen& a, const X11Screen& b) {
    return std::atoi(a.display.c_str() + 1) < std::atoi(b.display.c_str() + 1);
  });
  return found;
}

std::optional<uint32_t> pickX11Window(const std::string& display, const std::function<bool()>& cancelled,
                                      NSErrorRef& error) {
  xcb_screen_t* screen = nullptr;
  X11Connection connection = connectX11(display, &screen);
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c) || !screen) {
    error = sourceError("Cannot open the X11 display '" + display + "' to pick a window");
    return std::nullopt;
  }
  // A crosshair from the core cursor font, as pickers show.
  constexpr uint16_t kCrosshair = 34;
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  xcb_cursor_t cursor = xcb_generate_id(c);
  // In the cursor font each shape is followed by its mask, hence the + 1; the colours are black on
  // white.
  xcb_create_glyph_cursor(c, cursor, font, font, kCrosshair, kCrosshair + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff);
  // Events are reported relative to the root, whose direct child under the pointer is then the
  // top-level window. The asynchronous modes let the other programs' events go on meanwhile.
  std::unique_ptr<xcb_grab_pointer_reply_t, void (*)(void*)> grab(
      xcb_grab_pointer_reply(c,
                             xcb_grab_pointer(c, 0, screen->root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, screen->root, cursor,
                                              XCB_CURRENT_TIME),
                             nullptr),
      &std::free);
  if (!grab || grab->status != XCB_GRAB_STATUS_SUCCESS) {
    error = sourceError("Cannot take the pointer on '" + display + "' to pick a window: another program holds it");
    // Closing the connection on return also frees the font and the cursor on the server.
    return std::nullopt;
  }
  std::fprintf(stderr, "Click the window to record (a right click cancels).\n");
  std::optional<uint32_t> picked;
  bool pressed = false, cancel = false;
  pollfd wait{xcb_get_file_descriptor(c), POLLIN, 0};
  while (!cancelled() && !xcb_connection_has_error(c)) {
    std::unique_ptr<xcb_generic_event_t, void (*)(void*)> event(xcb_poll_for_event(c), &std::free);
    // Sleeps only once no event is left to read, and at most 100 ms, so that `cancelled` is asked
    // again soon.
    if (!event) {
      ::poll(&wait, 1, 100);
      continue;
    }
    // The top bit only marks events sent by another client; without the mask those would match no
    // type.
    uint8_t type = event->response_type & 0x7f;
    if (type == XCB_BUTTON_PRESS) {
      auto* press = reinterpret_cast<xcb_button_press_event_t*>(event.get());
      pressed = true;
      cancel = press->detail != 1;
      // Over the bare background there is no child window, and the root itself is picked.
      if (!cancel) picked = press->child != XCB_WINDOW_NONE ? press->child : screen->root;
    } else if (type == XCB_BUTTON_RELEASE && pressed) {
      // Released while still ours, so the click reaches no application.
      break;
    }
  }
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  xcb_free_cursor(c, cursor);
  xcb_close_font(c, font);
  // Requests wait in a buffer, so the release of the pointer is pushed out here.
  xcb_flush(c);
  if (!picked) error = sourceError(cancel ? "No window was picked: the pick was cancelled" : "No window was picked: stopped");
  return picked;
}
