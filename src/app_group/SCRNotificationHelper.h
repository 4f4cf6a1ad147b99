#pragma once
// Local notices to the user: permission, scheduling one second ahead, and
// cancelling. Class-level operations only; none waits for the platform.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

// The info dictionary of a notice: "title" and "body" (text) and "userInfo"
// (a dictionary of texts). Other keys, and values of another type, are
// ignored.
using SCRNotificationInfoValue = std::variant<std::string, std::map<std::string, std::string>>;
using SCRNotificationInfo = std::map<std::string, SCRNotificationInfoValue>;

class SCRNotificationHelper {
 public:
  SCRNotificationHelper() = delete;

  // Asks for badge, sound and alert permission; `handler`, when given, runs
  // once on the main queue with the granted flag.
  static void registerNotificationWithCompleteHandler(std::function<void(bool granted)> handler);
  // Schedules one notice, shown one second later with the default sound and
  // badge 1. Logs "成功添加推送" once the request is accepted.
  static void sendScheduleNotificationWithInfo(const SCRNotificationInfo& info);
  // Cancels the pending notice with `identifier`; absent does nothing at all.
  static void unscheduleNotificationWithScheduleIdentifier(const std::optional<std::string>& identifier);
  static void unscheduleAllNotification();
};
