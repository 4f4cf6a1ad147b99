// The composition root: the one place that knows every real service. Each
// accessor gives the real implementation unless a test has put a fake in its
// slot (see foundation/Platform.h), and the platform's static accessors
// (defaultManager, currentNotificationCenter, ...) forward here. Nothing
// below this file knows which implementations exist.

#include "platform/foundation/NSNotificationCenter.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/PosixFileManager.h"
#include "platform/foundation/SqliteUserDefaults.h"
#include "platform/foundation/SystemClock.h"
#include "platform/media/AVAssetWriter.h"
#include "platform/media/ffmpeg/FFmpegAssetWriter.h"
#include "platform/notify/CFNotificationCenter.h"
#include "platform/notify/DbusDarwinNotifyCenter.h"
#include "platform/uikit/UIScreen.h"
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
  // Only the real provider's stores live in files that another process
  // reads; they are flushed also behind a provider that wraps them (the
  // broadcast host's, which answers some settings for one broadcast).
  real<SqliteUserDefaultsProvider>().flushAll();
}

void shutdown() {
  real<DbusDarwinNotifyCenter>().shutdown();
  real<FreedesktopNotificationCenter>().shutdown();
  real<SqliteUserDefaultsProvider>().flushAll();
}

}  // namespace platform

// The platform's own static accessors.
NSFileManager& NSFileManager::defaultManager() { return platform::fileManager(); }
NSNotificationCenter& NSNotificationCenter::defaultCenter() { return platform::notificationCenter(); }
UNUserNotificationCenter& UNUserNotificationCenter::currentNotificationCenter() {
  return platform::userNotificationCenter();
}
UIScreen& UIScreen::mainScreen() { return platform::mainScreen(); }
CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter() { return &platform::darwinNotifyCenter(); }
std::shared_ptr<AVAssetWriter> AVAssetWriter::assetWriterWithURL(const std::string& path, const std::string& fileType,
                                                                 NSErrorRef& error) {
  return platform::assetWriterFactory().makeWriter(path, fileType, error);
}
