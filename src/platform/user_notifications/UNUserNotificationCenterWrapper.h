/*
 * Hands each operation unchanged to the center given at construction and holds nothing but a
 * reference to it. An override that should still have the usual effect has to call the base
 * version or go through target().
 */
#pragma once
// A notification center that forwards every call to another: a wrapper
// derives from it and overrides only what it observes or changes.

#include "platform/user_notifications/UNUserNotificationCenter.h"

class UNUserNotificationCenterWrapper : public UNUserNotificationCenter {
 public:
  explicit UNUserNotificationCenterWrapper(UNUserNotificationCenter& target) : _target(target) {}
  UNUserNotificationCenter& target() const { return _target; }

  void requestAuthorizationWithOptions(uint64_t options,
                                       std::function<void(bool granted, NSErrorRef error)> completion) override {
    // The completion is this call's own copy, so it is moved on; when it runs is up to the target.
    _target.requestAuthorizationWithOptions(options, std::move(completion));
  }
  void addNotificationRequest(const UNNotificationRequest& request,
                              std::function<void(NSErrorRef error)> completion) override {
    _target.addNotificationRequest(request, std::move(completion));
  }
  void removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers) override {
    _target.removePendingNotificationRequestsWithIdentifiers(identifiers);
  }
  void removeAllPendingNotificationRequests() override { _target.removeAllPendingNotificationRequests(); }
  void waitForPendingNotificationRequests(double extraSeconds) override {
    _target.waitForPendingNotificationRequests(extraSeconds);
  }

 private:
  // Not owned: the target must outlive the wrapper, which cannot be pointed at another one later.
  UNUserNotificationCenter& _target;
};
