// scr-recorder: the recorder's window, a host app for desktop users.

#include <gtkmm.h>

#include <memory>

#include "app/RecorderWindow.h"

int main(int argc, char** argv) {
  auto app = Gtk::Application::create("org.scr.Recorder");
  std::unique_ptr<RecorderWindow> window;
  // One window for the user's session: opening the recorder again (from
  // the desktop's menu) brings it back, also when it hid while recording.
  app->signal_activate().connect([&] {
    if (!window) {
      window = std::make_unique<RecorderWindow>();
      app->add_window(*window);
      if (auto bus = app->get_dbus_connection()) window->offerTray(bus->gobj());
    }
    window->reopen();
  });
  app->signal_shutdown().connect([&] { window.reset(); });
  return app->run(argc, argv);
}
