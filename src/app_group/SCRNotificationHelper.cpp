/*
 * Builds notice requests and hands them to the platform's notification center, whose outcomes come
 * back in callbacks. Sending picks the texts out of the info map by key and type, puts them in the
 * content and pairs that with a one-shot timer. Cancelling reaches pending requests only, so a
 * notice already delivered stays.
 */
#include "app_group/SCRNotificationHelper.h"

#include "platform/foundation/MainQueue.h"
#include "platform/foundation/NSLog.h"
#include "platform/foundation/NSUUID.h"
#include "platform/user_notifications/UNUserNotificationCenter.h"

namespace {

// Returns a pointer into the map's own value, or null when the key is missing or holds another
// type; it is valid only while the map is.
template <typename T>
const T* infoValue(const SCRNotificationInfo& info, const char* key) {
  auto it = info.find(key);
  return it == info.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

void SCRNotificationHelper::registerNotificationWithCompleteHandler(std::function<void(bool)> handler) {
  auto& center = UNUserNotificationCenter::currentNotificationCenter();
  center.requestAuthorizationWithOptions(
      UNAuthorizationOptionBadge | UNAuthorizationOptionSound | UNAuthorizationOptionAlert,
      [handler = std::move(handler)](bool granted, NSErrorRef) {
        // The answer may arrive on another thread, so the handler is copied into a main-queue
        // task.
        MainQueue::main().async([handler, granted] {
          if (handler) handler(granted);
        });
      });
}

void SCRNotificationHelper::sendScheduleNotificationWithInfo(const SCRNotificationInfo& info) {
  auto& center = UNUserNotificationCenter::currentNotificationCenter();
  UNMutableNotificationContent content;
  if (auto* title = infoValue<std::string>(info, "title")) content.setTitle(*title);
  if (auto* body = infoValue<std::string>(info, "body")) content.setBody(*body);
  if (auto* userInfo = infoValue<std::map<std::string, std::string>>(info, "userInfo")) content.setUserInfo(*userInfo);
  content.setSound(UNNotificationSound::defaultSound());
  content.setBadge(1);
  auto trigger = UNTimeIntervalNotificationTrigger::triggerWithTimeInterval(1.0, false);
  // A fresh identifier per request keeps a new notice from replacing one still pending.
  auto request = UNNotificationRequest::requestWithIdentifier(NSUUIDString(), content, trigger);
  center.addNotificationRequest(request, [](NSErrorRef error) {
    if (!error) NSLog("成功添加推送");
  });
}

void SCRNotificationHelper::unscheduleNotificationWithScheduleIdentifier(const std::optional<std::string>& identifier) {
  if (!identifier) return;
  UNUserNotificationCenter::currentNotificationCenter().removePendingNotificationRequestsWithIdentifiers({*identifier});
}

void SCRNotificationHelper::unscheduleAllNotification() {
  UNUserNotificationCenter::currentNotificationCenter().removeAllPendingNotificationRequests();
}
