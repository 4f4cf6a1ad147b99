#pragma once
// What the recorder asks of an X11 display itself, beside the capture:
// which displays there are and their sizes, and the window a user clicks.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"

using X11Connection = std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>;

// Connects to `display` and sets `screen` to its default screen (null when
// it has none). Check xcb_connection_has_error: the connection is never null.
X11Connection connectX11(const std::string& display, xcb_screen_t** screen);

struct X11Screen {
  std::string display;  // ":0"
  int width = 0, height = 0;
};

// The display's size (of its default screen); absent when it does not answer
// or refuses this user. Says nothing on stderr: only for a single-threaded
// start, such as the list of sources.
std::optional<X11Screen> describeX11Display(const std::string& display);

// The local displays (their sockets in /tmp/.X11-unix) that answer, with the
// size of their first screen.
std::vector<X11Screen> listX11Displays();

// Lets the user click a window on `display` and gives its id: the top-level
// window under the pointer, with its frame. A right click cancels; absent
// with `error` then, or when the pointer cannot be taken. `cancelled` is
// asked every tenth of a second, so that a stop ends the wait.
std::optional<uint32_t> pickX11Window(const std::string& display, const std::function<bool()>& cancelled,
                                      NSErrorRef& error);
