#pragma once
// The recorder's icon in the desktop's tray, for desktops whose panel hosts
// status notifier items (KDE, most wlroots bars, GNOME with its indicator
// extension): a picture of the state, the state in words as its tooltip,
// and a menu of the window's actions (TrayMenu), served on the session bus
// over the item interface the hosts read. It registers with the desktop's
// watcher when there is one, and again whenever a watcher appears; without
// one it costs nothing. It says whether a panel shows it (a watcher took it
// and a host reads the watcher), so that the window hides only where the
// icon can bring it back. Everything runs on the window's main loop.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "app/TrayMenu.h"

class TrayIcon {
 public:
  enum class Picture { Ready, Recording, Paused };
  using MenuItem = TrayMenu::Item;

  // `activate`: the user clicked the icon itself; `shown` is told, at each
  // change, whether a panel shows the icon.
  TrayIcon(GDBusConnection* bus, std::string title, std::function<void()> activate,
           std::function<void(bool)> shown);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows the state; hosts hear of it only when something changed.
  void show(Picture picture, const std::string& words, std::vector<MenuItem> menu);

 private:
  void registerWithWatcher();
  void askWhetherHosted();
  void hosted(bool shown);
  void emit(const char* signal);
  GVariant* itemProperty(const char* name) const;
  void call(const char* method, GDBusMethodInvocation* invocation);

  GDBusConnection* _bus;
  std::string _title;
  std::function<void()> _activate;
  std::function<void(bool)> _shown;
  bool _hosted = false;
  GCancellable* _calls;  // cancelled as the icon goes, so that no answer reaches it after
  Picture _picture = Picture::Ready;
  std::string _words;
  TrayMenu _menu;
  unsigned _object = 0, _watch = 0, _hostCame = 0;
  GDBusNodeInfo* _interface = nullptr;
};
