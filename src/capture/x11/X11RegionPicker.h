#pragma once
// The part of an X11 screen a user drags with the pointer, for
// scr-broadcast --region select: the pointer becomes a crosshair, the
// rectangle is drawn on the screen as it is dragged (inverted, over every
// window, so that it shows on any picture) and its size is told on stderr
// as it changes; Escape or a right click cancels. Nothing of it is left on
// the screen.

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/NSError.h"

struct X11Region {
  int width = 0, height = 0, x = 0, y = 0;
};

// The rectangle dragged on `display`, at least 2x2 pixels and inside its
// screen. Absent with `error` when cancelled, when the pointer or the
// keyboard cannot be taken (another program holds them), or when
// `cancelled` (asked every tenth of a second) says so.
std::optional<X11Region> pickX11Region(const std::string& display, const std::function<bool()>& cancelled,
                                       NSErrorRef& error);
