#pragma once
// Local notices to the user: content, a one-shot time-interval trigger and
// requests, kept by the app's notification center until they are shown.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"

enum UNAuthorizationOptions : uint64_t {
  UNAuthorizationOptionBadge = 1,
  UNAuthorizationOptionSound = 2,
  UNAuthorizationOptionAlert = 4,
};

struct UNNotificationSound {
  std::string name;
  static UNNotificationSound defaultSound() { return {"default"}; }
};

// A choice the notice offers. The identifier "default" is a click on the
// notice itself. A desktop has no app to wake for the answer, so an action
// names the program to run with its argument (no shell).
struct UNNotificationAction {
  std::string identifier;
  std::string title;
  std::string program;
  std::string argument;
};

struct UNMutableNotificationContent {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::map<std::string, std::string>> userInfo;
  std::optional<UNNotificationSound> sound;
  std::optional<int64_t> badge;
  std::vector<UNNotificationAction> actions;

  void setTitle(std::string value) { title = std::move(value); }
  void setBody(std::string value) { body = std::move(value); }
  void setUserInfo(std::map<std::string, std::string> value) { userInfo = std::move(value); }
  void setSound(UNNotificationSound value) { sound = std::move(value); }
  void setBadge(int64_t value) { badge = value; }
};

struct UNTimeIntervalNotificationTrigger {
  double timeInterval = 0;
  bool repeats = false;
  static UNTimeIntervalNotificationTrigger triggerWithTimeInterval(double interval, bool repeats) {
    return {interval, repeats};
  }
};

struct UNNotificationRequest {
  std::string identifier;
  UNMutableNotificationContent content;
  UNTimeIntervalNotificationTrigger trigger;
  static UNNotificationRequest requestWithIdentifier(std::string identifier, UNMutableNotificationContent content,
                                                     UNTimeIntervalNotificationTrigger trigger) {
    return {std::move(identifier), std::move(content), trigger};
  }
};

// Every operation returns at once; completions run later on a thread of the
// center's.
class UNUserNotificationCenter {
 public:
  virtual ~UNUserNotificationCenter() = default;
  static UNUserNotificationCenter& currentNotificationCenter();

  virtual void requestAuthorizationWithOptions(uint64_t options,
                                               std::function<void(bool granted, NSErrorRef error)> completion) = 0;
  // The request is pending until its trigger fires; `completion` gets an
  // error when the notice cannot be shown.
  virtual void addNotificationRequest(const UNNotificationRequest& request,
                                      std::function<void(NSErrorRef error)> completion) = 0;
  virtual void removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers) = 0;
  virtual void removeAllPendingNotificationRequests() = 0;
  // Blocks until no request is pending (delivered or removed), or until the
  // latest pending delay plus `extraSeconds` has passed.
  virtual void waitForPendingNotificationRequests(double extraSeconds) = 0;
};
