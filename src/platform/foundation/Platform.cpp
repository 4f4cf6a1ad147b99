#include "platform/foundation/Platform.h"

#include "platform/broadcast/UIScreen.h"
#include "platform/foundation/NSNotificationCenter.h"
#include "platform/foundation/PosixFileManager.h"
#include "platform/foundation/SqliteUserDefaults.h"
#include "platform/foundation/SystemClock.h"
#include "platform/media/FFmpegAssetWriter.h"
#include "platform/notify/DbusDarwinNotifyCenter.h"
#include "platform/user_notifications/FreedesktopNotificationCenter.h"

namespace platform {
namespace {

// The real services live until the process ends.
template <typename Real>
Real& real() {
  static Real* instance = new Real();
  return *instance;
}

template <typename Service, typename Real>
Service& resolve() {
  Service* replacement = overrideSlot<Service>().load(std::memory_order_acquire);
  return replacement ? *replacement : real<Real>();
}

}  // namespace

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

NSFileManager& fileManager() { return resolve<NSFileManager, PosixFileManager>(); }
NSUserDefaultsProvider& userDefaultsProvider() { return resolve<NSUserDefaultsProvider, SqliteUserDefaultsProvider>(); }
DarwinNotifyCenter& darwinNotifyCenter() { return resolve<DarwinNotifyCenter, DbusDarwinNotifyCenter>(); }
NSNotificationCenter& notificationCenter() { return resolve<NSNotificationCenter, NSNotificationCenter>(); }
UNUserNotificationCenter& userNotificationCenter() {
  return resolve<UNUserNotificationCenter, FreedesktopNotificationCenter>();
}
UIScreen& mainScreen() { return resolve<UIScreen, UIScreen>(); }
AVAssetWriterFactory& assetWriterFactory() { return resolve<AVAssetWriterFactory, FFmpegAssetWriterFactory>(); }
SystemClock& clock() { return resolve<SystemClock, SystemClock>(); }

void flushStores() {
  // Only the real provider's stores live in files that another process reads.
  if (!overrideSlot<NSUserDefaultsProvider>().load()) real<SqliteUserDefaultsProvider>().flushAll();
}

void shutdown() {
  real<DbusDarwinNotifyCenter>().shutdown();
  real<FreedesktopNotificationCenter>().shutdown();
  real<SqliteUserDefaultsProvider>().flushAll();
}

}  // namespace platform
