// scr-recorder: the recorder's window, a host app for desktop users.

#include <gtkmm.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/RecorderWindow.h"

int main(int argc, char** argv) {
  // Answered before the toolkit looks for a display, so that they work
  // from a terminal without one.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("scr-recorder %s\n", SCR_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: scr-recorder [--help] [--version]\n"
          "The screen recorder's window: records the screen, a window or a region with the\n"
          "sound, and lists the recordings. Opened again, it brings its window back.\n");
      return 0;
    }
  }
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
