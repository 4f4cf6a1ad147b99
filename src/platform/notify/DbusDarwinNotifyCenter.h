#pragma once
// Name-only notifications over the D-Bus session bus (DBUS_SESSION_BUS_ADDRESS).
// A post is the broadcast signal
//   path /scr/recorder/darwin, interface scr.recorder.Darwin,
//   member Notification, one string argument: the name.
// The listener connection matches that signal and runs the registrations of
// the name on its own thread. With no session bus: one warning on stderr,
// and posts do nothing.
//
// No wait is unbounded: a post that the bus does not take within
// kPostTimeout is given up with a warning, and a listener that loses the bus
// (the bus restarted) says so once and listens again as soon as a bus is
// back, with every registration still in place.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/BusConnection.h"
#include "platform/notify/CFNotificationCenter.h"

struct sd_bus_message;

class DbusDarwinNotifyCenter : public DarwinNotifyCenter {
 public:
  static constexpr const char* kPath = "/scr/recorder/darwin";
  static constexpr const char* kInterface = "scr.recorder.Darwin";
  static constexpr const char* kMember = "Notification";
  static constexpr std::chrono::seconds kPostTimeout{1};

  ~DbusDarwinNotifyCenter() override;
  void postNotification(const std::string& name) override;
  // The match is in place on the bus before this returns (when a bus answers).
  void addObserver(void* observer, CFNotificationCallback callback, const std::string& name) override;
  void removeObserver(const void* observer, const std::string& name) override;
  // Stops and joins the delivery thread; later registrations start it again.
  void shutdown();

 private:
  void ensureListening();
  // A connection with the match in place; null when no bus answers.
  BusPtr connectListener(int& errorCode);
  void listen(BusPtr bus, int wakeFd);
  static int onSignal(sd_bus_message* message, void* userdata, void* error);
  void deliver(const std::string& name);
  void warnNoBus(int error);

  std::mutex _postMutex;
  BusPtr _postBus;  // guarded by _postMutex

  std::mutex _mutex;
  std::map<std::pair<const void*, std::string>, CFNotificationCallback> _registrations;  // guarded by _mutex
  std::thread _listener;                                                                // guarded by _mutex
  int _wakeFd = -1;                                                                     // guarded by _mutex
  std::atomic<bool> _stopListening{false};  // read by the listener between waits
  std::atomic<bool> _warned{false};         // one warning per process for a missing bus
};
