#pragma once
// The window's actions in the tray's menu, as its buttons allow them now:
// Record, Pause or Resume (whichever the state calls for), Stop, "Save the
// last 30 s" (while a replay recording runs), then the window's own.

#include <functional>
#include <vector>

#include "app/TrayMenu.h"
#include "host_apps/RecorderPanel.h"

struct TrayActions {
  std::function<void()> record, pause, resume, stop, saveReplay, showWindow, quit;
};

std::vector<TrayMenu::Item> trayItems(const RecorderPanel::View& view, const TrayActions& actions);
