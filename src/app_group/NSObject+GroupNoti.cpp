// The GroupNoti operations that every object has (declared on NSObject).

#include "app_group/SCRAppGroupNotiCallback.h"
#include "platform/foundation/NSObject.h"

// The Darwin center carries only a name between processes, so object and user info are null.
void NSObject::scr_sendGroupNotification(const std::string& name) {
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(), name.c_str(), nullptr, nullptr,
                                       true);
}

void NSObject::scr_groupRegisterForNoti(const std::string& name) {
  // Dropping an earlier registration first keeps one per object and name, so registering twice
  // does not relay a post twice.
  scr_groupUnregisterForNoti(name);
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this, SCRAppGroupNotiCallback,
                                  name.c_str(), nullptr, CFNotificationSuspensionBehaviorDeliverImmediately);
}

void NSObject::scr_groupUnregisterForNoti(const std::string& name) {
  CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), this, name.c_str(), nullptr);
}
