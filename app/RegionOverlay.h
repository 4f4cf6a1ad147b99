#pragma once
// "Select a region" on X11: a window over the whole monitor on which the user
// drags a rectangle, its size shown as it is drawn. Releasing the button
// chooses it; Escape cancels; Enter takes the last region again (drawn when
// the overlay opens). The region is given in scr-broadcast's words,
// WxH+X+Y, in the screen's pixels. Runs on the window's main loop; it
// closes itself once it has answered.

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

class RegionOverlay : public Gtk::Window {
 public:
  // `last` is the region chosen before (WxH+X+Y), or empty.
  RegionOverlay(const std::string& last, std::function<void(const std::string&)> chosen);

 private:
  struct Rectangle {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  void draw(const Cairo::RefPtr<Cairo::Context>& context, int width, int height);
  // `onTheScreen`: the rectangle is in the screen's pixels, not the overlay's.
  void choose(const Rectangle& rectangle, bool onTheScreen);
  // Where the monitor under the overlay begins on the screen.
  void monitorOrigin(int& x, int& y);

  std::function<void(const std::string&)> _chosen;
  Gtk::DrawingArea _area;
  std::optional<Rectangle> _dragged, _last;
  bool _answered = false;
};
