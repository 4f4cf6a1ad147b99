#pragma once
// The notification center the host installs for a broadcast: it forwards
// every call, and gives the notice of a saved recording two actions: a click
// opens the recording with the desktop's player, and "Show in folder" opens
// the folder it is in.

#include <filesystem>

#include "host/RecordingStatistics.h"
#include "platform/user_notifications/UNUserNotificationCenter.h"

class OpenableNotices : public UNUserNotificationCenter {
 public:
  OpenableNotices(UNUserNotificationCenter& wrapped, RecordingStatistics& statistics)
      : _wrapped(wrapped), _statistics(statistics) {}

  void requestAuthorizationWithOptions(uint64_t options,
                                       std::function<void(bool granted, NSErrorRef error)> completion) override {
    _wrapped.requestAuthorizationWithOptions(options, std::move(completion));
  }
  void addNotificationRequest(const UNNotificationRequest& request,
                              std::function<void(NSErrorRef error)> completion) override {
    UNNotificationRequest offered = request;
    // The notice names the saved file by its name; the move told where it is.
    auto saved = _statistics.savedPath();
    const auto& info = request.content.userInfo;
    if (saved && info && info->count("video") && std::filesystem::path(*saved).filename() == info->at("video")) {
      offered.content.actions = {
          {"default", "Open", "xdg-open", *saved},
          {"show-in-folder", "Show in folder", "xdg-open", std::filesystem::path(*saved).parent_path().string()},
      };
    }
    _wrapped.addNotificationRequest(offered, std::move(completion));
  }
  void removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers) override {
    _wrapped.removePendingNotificationRequestsWithIdentifiers(identifiers);
  }
  void removeAllPendingNotificationRequests() override { _wrapped.removeAllPendingNotificationRequests(); }
  void waitForPendingNotificationRequests(double extraSeconds) override {
    _wrapped.waitForPendingNotificationRequests(extraSeconds);
  }

 private:
  UNUserNotificationCenter& _wrapped;
  RecordingStatistics& _statistics;
};
