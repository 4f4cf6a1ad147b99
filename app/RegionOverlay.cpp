/*
 * Turns a drag across a translucent full-screen window into a region string such as
 * 640x480+100+50. The constructor reads the last region, wires the drag and the keys and goes full
 * screen; letting go or pressing Enter leads to choose, which calls the callback and closes. Two
 * sets of coordinates meet here: _dragged is in the overlay's pixels and _last in the screen's,
 * with monitorOrigin giving the offset between them. Escape closes without calling the callback.
 */
#include "app/RegionOverlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

RegionOverlay::RegionOverlay(const std::string& last, std::function<void(const std::string&)> chosen)
    : _chosen(std::move(chosen)) {
  set_title("Select a region");
  set_decorated(false);
  auto style = Gtk::CssProvider::create();
  style->load_from_data("window.region-overlay { background: rgba(0, 0, 0, 0.25); }");
  Gtk::StyleContext::add_provider_for_display(get_display(), style, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  add_css_class("region-overlay");
  _area.set_draw_func(sigc::mem_fun(*this, &RegionOverlay::draw));
  _area.set_cursor(Gdk::Cursor::create("crosshair"));
  set_child(_area);

  unsigned width = 0, height = 0;
  int x = 0, y = 0;
  // All four numbers must be read and the size be above zero; otherwise _last stays empty, nothing
  // is outlined at the start and Enter is passed on unhandled.
  if (std::sscanf(last.c_str(), "%ux%u+%d+%d", &width, &height, &x, &y) == 4 && width > 0 && height > 0) {
    _last = Rectangle{double(x), double(y), double(x) + width, double(y) + height};
  }

  auto drag = Gtk::GestureDrag::create();
  drag->signal_drag_begin().connect([this](double x, double y) { _dragged = Rectangle{x, y, x, y}; });
  drag->signal_drag_update().connect([this](double dx, double dy) {
    if (!_dragged) return;
    _dragged->x1 = _dragged->x0 + dx;
    _dragged->y1 = _dragged->y0 + dy;
    _area.queue_draw();
  });
  drag->signal_drag_end().connect([this](double, double) {
    // A drag under 2 pixels in either direction counts as a click: it chooses nothing, and the
    // overlay stays open for another try.
    if (_dragged && std::abs(_dragged->x1 - _dragged->x0) >= 2 && std::abs(_dragged->y1 - _dragged->y0) >= 2) {
      choose(*_dragged, false);
    }
    _dragged.reset();
    _area.queue_draw();
  });
  _area.add_controller(drag);

  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) {
        if (key == GDK_KEY_Escape) close();
        else if ((key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) && _last) choose(*_last, true);
        else return false;
        return true;
      },
      false);
  add_controller(keys);
  fullscreen();
}

void RegionOverlay::monitorOrigin(int& x, int& y) {
  // The origin stays 0,0 while the window has no surface or no monitor is found for it.
  x = y = 0;
  if (auto surface = get_surface()) {
    if (auto monitor = get_display()->get_monitor_at_surface(surface)) {
      Gdk::Rectangle place;
      monitor->get_geometry(place);
      x = place.get_x();
      y = place.get_y();
    }
  }
}

void RegionOverlay::choose(const Rectangle& rectangle, bool onTheScreen) {
  // One answer per overlay: a second drag or Enter before the window is gone is ignored.
  if (_answered) return;
  _answered = true;
  // A dragged rectangle is in the overlay's pixels, the last in the screen's.
  int originX = 0, originY = 0;
  if (!onTheScreen) monitorOrigin(originX, originY);
  // The smaller corner is taken, so a drag may run in any direction: from 300,200 to 100,50 on a
  // monitor that begins at 1920,0 gives 200x150+2020+50.
  const long left = std::lround(std::min(rectangle.x0, rectangle.x1)) + originX;
  const long top = std::lround(std::min(rectangle.y0, rectangle.y1)) + originY;
  const long width = std::lround(std::abs(rectangle.x1 - rectangle.x0));
  const long height = std::lround(std::abs(rectangle.y1 - rectangle.y0));
  char region[64];
  std::snprintf(region, sizeof region, "%ldx%ld+%ld+%ld", width, height, left, top);
  _chosen(region);
  close();
}

void RegionOverlay::draw(const Cairo::RefPtr<Cairo::Context>& context, int width, int) {
  int originX = 0, originY = 0;
  monitorOrigin(originX, originY);
  std::optional<Rectangle> shown = _dragged;
  if (!shown && _last) {
    // Moved into the overlay's pixels for drawing: with the monitor at 1920,0, a left edge of 2020
    // is drawn at 100.
    shown = Rectangle{_last->x0 - originX, _last->y0 - originY, _last->x1 - originX, _last->y1 - originY};
  }
  context->set_source_rgb(1, 1, 1);
  context->set_font_size(16);
  context->move_to(24, 36);
  context->show_text(_last ? "Drag a rectangle; Enter takes the last region again, Escape cancels"
                           : "Drag a rectangle; Escape cancels");
  if (!shown) return;
  const double x = std::min(shown->x0, shown->x1), y = std::min(shown->y0, shown->y1);
  const double w = std::abs(shown->x1 - shown->x0), h = std::abs(shown->y1 - shown->y0);
  context->set_source_rgba(0.2, 0.5, 1.0, 0.25);
  context->rectangle(x, y, w, h);
  context->fill_preserve();
  context->set_source_rgb(0.2, 0.5, 1.0);
  context->set_line_width(2);
  context->stroke();
  const std::string size = std::to_string(std::lround(w)) + " x " + std::to_string(std::lround(h));
  context->set_source_rgb(1, 1, 1);
  // The size stands above the rectangle, or below it when the top edge is within 28 pixels of the
  // overlay's top, and starts at least 100 pixels from the right edge to leave it room.
  context->move_to(std::min(x + 6, width - 100.0), y > 28 ? y - 8 : y + h + 22);
  context->show_text(size);
}
