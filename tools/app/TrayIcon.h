#pragma once
// The recorder's icon in the desktop's tray, for desktops whose panel hosts
// status notifier items (KDE, most wlroots bars, GNOME with its indicator
// extension): a picture of the state, the state in words as its tooltip,
// and a menu of the window's actions, served on the session bus over the
// item and menu interfaces the hosts read. It registers with the desktop's
// watcher when there is one, and again whenever a watcher appears; without
// one it costs nothing. Everything runs on the window's main loop.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

class TrayIcon {
 public:
  enum class Picture { Ready, Recording, Paused };
  struct MenuItem {
    std::string label;  // empty: a separator
    bool enabled = true;
    bool visible = true;
    std::function<void()> choose;
  };

  // `activate`: the user clicked the icon itself.
  TrayIcon(GDBusConnection* bus, std::string title, std::function<void()> activate);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows the state; hosts hear of it only when something changed.
  void show(Picture picture, const std::string& words, std::vector<MenuItem> menu);

 private:
  void registerWithWatcher();
  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters);
  GVariant* itemProperty(const char* name) const;
  GVariant* menuProperty(const char* name) const;
  void callItem(const char* method, GDBusMethodInvocation* invocation);
  void callMenu(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* layout(int id, int depth) const;
  GVariant* itemProperties(int id) const;
  // Runs the choice of the menu item `id` (from 1), if it may be chosen now.
  bool choose(int id);

  GDBusConnection* _bus;
  std::string _title;
  std::function<void()> _activate;
  Picture _picture = Picture::Ready;
  std::string _words;
  std::vector<MenuItem> _menu;
  unsigned _revision = 1;
  unsigned _itemObject = 0, _menuObject = 0, _watch = 0;
  GDBusNodeInfo* _interfaces = nullptr;
};
