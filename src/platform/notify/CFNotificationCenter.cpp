#include "platform/notify/CFNotificationCenter.h"

#include "platform/foundation/Platform.h"

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, CFStringRef name, const void*,
                                          CFDictionaryRef, bool) {
  // What this process wrote before the post is in the store before anyone
  // hears of it: a host app that reads the state on the signal finds it.
  platform::flushStores();
  if (center && name) center->postNotification(name);
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callback, CFStringRef name, const void*,
                                     CFNotificationSuspensionBehavior) {
  if (center && name && callback) center->addObserver(const_cast<void*>(observer), callback, name);
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer, CFStringRef name,
                                        const void*) {
  if (center && name) center->removeObserver(observer, name);
}
