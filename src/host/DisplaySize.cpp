/*
 * Asks the X11 display to describe its screen and turns the width and height into a size.
 */
#include "host/DisplaySize.h"

#include "capture/x11/X11Display.h"

std::optional<CGSize> x11DisplaySize(const std::string& display) {
  std::optional<X11Screen> screen = describeX11Display(display);
  if (!screen) return std::nullopt;
  return CGSize{static_cast<double>(screen->width), static_cast<double>(screen->height)};
}
