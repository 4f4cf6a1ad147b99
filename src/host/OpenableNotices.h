#pragma once
// The notification center the host installs for a broadcast: it gives the
// notice of a saved recording two actions: a click opens the recording with
// the desktop's player, and "Show in folder" opens the folder it is in.

#include <filesystem>

#include "host/RecordingStatistics.h"
#include "platform/user_notifications/UNUserNotificationCenterWrapper.h"

class OpenableNotices : public UNUserNotificationCenterWrapper {
 public:
  OpenableNotices(UNUserNotificationCenter& target, RecordingStatistics& statistics)
      : UNUserNotificationCenterWrapper(target), _statistics(statistics) {}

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
    UNUserNotificationCenterWrapper::addNotificationRequest(offered, std::move(completion));
  }

 private:
  RecordingStatistics& _statistics;
};
