// scr-recorder: the recorder's window, a host app for desktop users.

#include <gtkmm.h>

#include "tools/app/RecorderWindow.h"

int main(int argc, char** argv) {
  auto app = Gtk::Application::create("org.scr.Recorder");
  return app->make_window_and_run<RecorderWindow>(argc, argv);
}
