// The override slots, one per service. The real services and the accessors
// that resolve through these slots live in the composition root
// (platform/PlatformServices.cpp).

#include "platform/foundation/Platform.h"

namespace platform {

template <typename Service>
std::atomic<Service*>& overrideSlot() {
  static std::atomic<Service*> slot{nullptr};
  return slot;
}

template std::atomic<NSFileManager*>& overrideSlot<NSFileManager>();
template std::atomic<NSUserDefaultsProvider*>& overrideSlot<NSUserDefaultsProvider>();
template std::atomic<DarwinNotifyCenter*>& overrideSlot<DarwinNotifyCenter>();
template std::atomic<NSNotificationCenter*>& overrideSlot<NSNotificationCenter>();
template std::atomic<UNUserNotificationCenter*>& overrideSlot<UNUserNotificationCenter>();
template std::atomic<UIScreen*>& overrideSlot<UIScreen>();
template std::atomic<AVAssetWriterFactory*>& overrideSlot<AVAssetWriterFactory>();
template std::atomic<SystemClock*>& overrideSlot<SystemClock>();

}  // namespace platform
