#pragma once
// Keys that work from anywhere through the desktop portal's GlobalShortcuts
// (xdg-desktop-portal 1.16 on; KDE's backend implements it): a session whose
// shortcuts the desktop binds (asking the user for the keys, or taking the
// preferred ones), and whose Activated signals, believed only from the
// portal's own connection, run each shortcut's `activated`. Every wait on
// the portal is bounded.
//
// Threads: made and destroyed on one thread. The binding, which may wait
// minutes for the user in the desktop's dialog, and then the listening run
// on a thread of the object's own: `bound` and each `activated` run there.
// Destroying it ends a wait at once.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/BusConnection.h"
#include "platform/foundation/NSError.h"

// The portal's words for one of --keys' keys ("ctrl+alt+r" is "CTRL+ALT+r").
std::string portalTrigger(const std::string& key);

struct sd_bus_slot;

class PortalShortcuts {
 public:
  struct Shortcut {
    std::string id;           // ours, as the portal gives it back
    std::string description;  // what the user sees in the desktop's settings
    std::string trigger;      // the keys we prefer, in the portal's words: "CTRL+ALT+r"
    std::function<void()> activated;
  };

  // Starts binding `shortcuts`; `bound` then gets nothing, or why they
  // cannot be (no portal, one without GlobalShortcuts, a refusal, the user's
  // cancel). Absent, with `error`, when no thread can be had.
  static std::unique_ptr<PortalShortcuts> bind(std::vector<Shortcut> shortcuts, std::function<void(NSErrorRef)> bound,
                                               NSErrorRef& error);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

 private:
  PortalShortcuts() = default;
  NSErrorRef bindOnce();
  void run(const std::function<void(NSErrorRef)>& bound);

  BusPtr _bus;           // the thread's, until it is joined
  std::string _owner;    // the thread's: the portal's unique name
  sd_bus_slot* _activated = nullptr;  // the thread's until it is joined: the match of Activated
  std::mutex _mutex;
  std::string _session;  // guarded by _mutex: the session's handle, once created
  std::vector<Shortcut> _shortcuts;  // set before the thread starts
  std::atomic<bool> _stopping{false};  // set by the destructor
  std::thread _thread;
};
