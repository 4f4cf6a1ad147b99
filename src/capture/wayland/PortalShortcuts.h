#pragma once
// Keys that work from anywhere through the desktop portal's GlobalShortcuts
// (xdg-desktop-portal 1.16 on; KDE's backend implements it): a session whose
// shortcuts the desktop binds (asking the user for the keys, or taking the
// preferred ones), and whose Activated signals, believed only from the
// portal's own connection, run each shortcut's `activated`. Every wait on
// the portal is bounded.
//
// Threads: made and destroyed on one thread; `activated` runs on a thread of
// its own that listens on the bus.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/BusConnection.h"
#include "platform/foundation/NSError.h"

// The portal's words for one of --keys' keys ("ctrl+alt+r" is "CTRL+ALT+r").
std::string portalTrigger(const std::string& key);

class PortalShortcuts {
 public:
  struct Shortcut {
    std::string id;           // ours, as the portal gives it back
    std::string description;  // what the user sees in the desktop's settings
    std::string trigger;      // the keys we prefer, in the portal's words: "CTRL+ALT+r"
    std::function<void()> activated;
  };

  // Absent, with `error` saying why (no portal, one without GlobalShortcuts,
  // a refusal, the user's cancel), when the shortcuts cannot be bound.
  static std::unique_ptr<PortalShortcuts> bind(std::vector<Shortcut> shortcuts, NSErrorRef& error);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

 private:
  PortalShortcuts() = default;
  void run();

  BusPtr _bus;
  std::string _owner;    // the portal's unique name
  std::string _session;  // the session's handle
  std::vector<Shortcut> _shortcuts;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};
