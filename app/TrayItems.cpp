/*
 * Maps the recorder's view to tray rows, taking enabled flags from the view and choices from the
 * actions.
 */
#include "app/TrayItems.h"

std::vector<TrayMenu::Item> trayItems(const RecorderPanel::View& view, const TrayActions& actions) {
  const bool paused = view.phase == RecorderPanel::Phase::Paused;
  // Hidden rows keep their places, so Pause stays id 2 and Resume 3.
  return {{"Record", view.canRecord, true, actions.record},
          {"Pause", view.canPause, !paused, actions.pause},
          {"Resume", view.canResume, paused, actions.resume},
          {"Stop", view.canStop, true, actions.stop},
          {"Save the last 30 s", view.canSaveReplay, true, actions.saveReplay},
          {"", true, true, {}},
          {"Show the window", true, true, actions.showWindow},
          {"Quit", true, true, actions.quit}};
}
