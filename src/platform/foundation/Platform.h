#pragma once
// The one registry through which the system reaches the platform's services.
// Each accessor gives the real implementation unless a test has put a fake in
// its place with a ScopedOverride, which puts the previous one back when it
// goes out of scope. Overrides are made while no other thread uses the slot.
// The slots live here, at the ground floor; the accessors are defined by the
// composition root at the top of the platform, which alone knows the real
// implementations.

#include <atomic>
#include <memory>

class NSFileManager;
class NSUserDefaultsProvider;
class DarwinNotifyCenter;
class NSNotificationCenter;
class UNUserNotificationCenter;
class UIScreen;
class AVAssetWriterFactory;
class SystemClock;

namespace platform {

NSFileManager& fileManager();
NSUserDefaultsProvider& userDefaultsProvider();
DarwinNotifyCenter& darwinNotifyCenter();
NSNotificationCenter& notificationCenter();
UNUserNotificationCenter& userNotificationCenter();
UIScreen& mainScreen();
AVAssetWriterFactory& assetWriterFactory();
SystemClock& clock();

template <typename Service>
std::atomic<Service*>& overrideSlot();

// Puts `replacement` in the service's slot for the guard's lifetime.
template <typename Service>
class ScopedOverride {
 public:
  explicit ScopedOverride(Service& replacement)
      : _previous(overrideSlot<Service>().exchange(&replacement)) {}
  ~ScopedOverride() { overrideSlot<Service>().store(_previous); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Service* _previous;
};

// Makes every value written so far to a shared store durable, so that a
// process told of it afterwards (by a cross-process notification) reads it.
void flushStores();

// Stops the threads that real services started (the bus listener and the
// notice thread) and joins them, so that no callback runs after it returns,
// then makes every value written to a shared store durable. Called by the
// broadcast host before it destroys the handler and exits.
void shutdown();

}  // namespace platform
