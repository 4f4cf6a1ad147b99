#pragma once
// Where a pause or a resume comes from while scr-broadcast records: the
// host app's side (scr-host pause, resume, toggle: notifications on the
// session bus), and the space key on the terminal the status line is on;
// and a replay broadcast's save (scr-host save-replay, the S key).
// Each request runs `apply` on the main queue, so that the broadcast's
// state changes on one thread.

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <termios.h>

#include "host_apps/HostContract.h"
#include "platform/notify/CFNotificationCenter.h"

class PauseControls {
 public:
  enum class Request { Pause, Resume, Toggle, SaveReplay };

  // Listens until destroyed; reads keys only when stdin is a terminal.
  explicit PauseControls(std::function<void(Request)> apply);
  ~PauseControls();
  PauseControls(const PauseControls&) = delete;
  PauseControls& operator=(const PauseControls&) = delete;

 private:
  static void onNotification(CFNotificationCenterRef, void* observer, CFStringRef name, const void*, CFDictionaryRef);
  void readKeys();
  void request(Request what);

  const std::function<void(Request)> _apply;
  std::optional<termios> _terminal;  // as it was, while keys are read
  std::atomic<bool> _stopping{false};
  std::thread _keys;
};
