#pragma once
// The tray icon's menu, served on the session bus over the menu interface
// that status notifier hosts read (com.canonical.dbusmenu): a flat list of
// items, each with a label, whether it may be chosen now and whether it is
// shown. A host builds its own menu from it and tells us what was chosen;
// hosts hear of every change through the layout's revision. Runs on the
// main loop of the connection's thread.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

class TrayMenu {
 public:
  struct Item {
    std::string label;  // empty: a separator
    bool enabled = true;
    bool visible = true;
    std::function<void()> choose;
  };

  TrayMenu(GDBusConnection* bus, const char* path);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void show(std::vector<Item> items);

 private:
  void call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  // GetProperty: one property of one item.
  void answerProperty(GVariant* parameters, GDBusMethodInvocation* invocation);
  // EventGroup: answers with the ids it does not know, then runs the clicked items' choices.
  void answerEvents(GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* layout(int id, int depth) const;
  GVariant* properties(int id) const;
  bool known(int id) const { return id >= 0 && static_cast<size_t>(id) <= _items.size(); }
  // Runs the choice of the item `id` (from 1), if it may be chosen now.
  void choose(int id);

  GDBusConnection* _bus;
  std::string _path;
  std::vector<Item> _items;
  unsigned _revision = 1;
  GDBusNodeInfo* _interface = nullptr;
  unsigned _object = 0;
};
