#pragma once
// The cross-process notification center the host installs for a broadcast.
// It forwards everything to the center it wraps but the delivery of one
// name, the host app's stop request: its observers' callbacks are held, and
// `asked` runs in their place, so that the broadcast stops its source before
// anything finishes (the source's last picture and sound then reach the
// file, as with Ctrl-C). deliver() then gives the request to the held
// observers, whose own stop runs. The request is heard from construction
// on, before any observer registers: a stop while the source opens or
// during the countdown ends the broadcast too.
//
// Threads: `asked` runs on the wrapped center's delivery thread; the rest on
// any thread. The wrapped center must not deliver once this is destroyed
// (the broadcast host shuts the centers down first).

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/notify/CFNotificationCenter.h"

class HeldStopRequest : public DarwinNotifyCenter {
 public:
  // While `endsWithoutFile` is set (a replay broadcast that saves nothing at
  // its end), the success signal is not posted: nothing was saved.
  HeldStopRequest(DarwinNotifyCenter& target, std::string name, std::function<void()> asked,
                  const std::atomic<bool>* endsWithoutFile = nullptr);
  ~HeldStopRequest() override;
  HeldStopRequest(const HeldStopRequest&) = delete;
  HeldStopRequest& operator=(const HeldStopRequest&) = delete;

  void postNotification(const std::string& name) override;
  void addObserver(void* observer, CFNotificationCallback callback, const std::string& name) override;
  void removeObserver(const void* observer, const std::string& name) override;

  // Runs the held observers' callbacks for the request on the calling
  // thread, as the wrapped center would have run them.
  void deliver();

 private:
  static void onRequest(CFNotificationCenterRef, void* self, CFStringRef, const void*, CFDictionaryRef);

  DarwinNotifyCenter& _target;
  const std::string _name;
  const std::function<void()> _asked;
  const std::atomic<bool>* const _endsWithoutFile;
  std::mutex _mutex;
  std::map<void*, CFNotificationCallback> _held;  // guarded by _mutex: the request's observers
};
