#pragma once
// Cross-process notifications that carry a name and nothing else, with the
// platform's C calling shapes. On this system they travel as broadcast
// signals on the D-Bus session bus (see DbusDarwinNotifyCenter).

#include <string>

class DarwinNotifyCenter;
using CFNotificationCenterRef = DarwinNotifyCenter*;
using CFStringRef = const char*;  // NUL-terminated UTF-8
using CFDictionaryRef = const void*;

using CFNotificationCallback = void (*)(CFNotificationCenterRef center, void* observer, CFStringRef name,
                                        const void* object, CFDictionaryRef userInfo);

enum CFNotificationSuspensionBehavior {
  CFNotificationSuspensionBehaviorDrop = 1,
  CFNotificationSuspensionBehaviorCoalesce = 2,
  CFNotificationSuspensionBehaviorHold = 3,
  CFNotificationSuspensionBehaviorDeliverImmediately = 4,
};

// The center behind the C operations. Callbacks run on a delivery thread that
// the center owns, one call per matching registration, with no object and no
// user info.
class DarwinNotifyCenter {
 public:
  virtual ~DarwinNotifyCenter() = default;
  virtual void postNotification(const std::string& name) = 0;
  // At most one registration per observer and name: a second add replaces it.
  virtual void addObserver(void* observer, CFNotificationCallback callback, const std::string& name) = 0;
  virtual void removeObserver(const void* observer, const std::string& name) = 0;
};

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter();
// `object` and `userInfo` are not carried across processes.
void CFNotificationCenterPostNotification(CFNotificationCenterRef center, CFStringRef name, const void* object,
                                          CFDictionaryRef userInfo, bool deliverImmediately);
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callback, CFStringRef name, const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior);
void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer, CFStringRef name,
                                        const void* object);
