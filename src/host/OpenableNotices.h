#pragma once
// The notification center the host installs for a broadcast: when the
// notice of a saved recording is asked for (the recorder has reported its
// success), it first runs `beforeNotice` (which may move the recording where
// the user wants it), then names the file where it now is in the notice's
// "video" entry (its texts stay as the recorder wrote them) and gives the
// notice two actions: a click opens the recording with the desktop's
// player, and "Show in folder" opens the folder it is in.

#include <atomic>
#include <filesystem>

#include "host/RecordingStatistics.h"
#include "platform/user_notifications/UNUserNotificationCenterWrapper.h"

class OpenableNotices : public UNUserNotificationCenterWrapper {
 public:
  // While `endsWithoutFile` is set (a replay broadcast that saves nothing at
  // its end), no notice is given: nothing was saved.
  OpenableNotices(UNUserNotificationCenter& target, RecordingStatistics& statistics,
                  std::function<void()> beforeNotice = nullptr, const std::atomic<bool>* endsWithoutFile = nullptr)
      : UNUserNotificationCenterWrapper(target),
        _statistics(statistics),
        _beforeNotice(std::move(beforeNotice)),
        _endsWithoutFile(endsWithoutFile) {}

  void addNotificationRequest(const UNNotificationRequest& request,
                              std::function<void(NSErrorRef error)> completion) override {
    if (_endsWithoutFile && _endsWithoutFile->load()) {
      if (completion) completion(nullptr);
      return;
    }
    UNNotificationRequest offered = request;
    // The notice names the saved file by its name; the move told where it is.
    auto saved = _statistics.savedPath();
    const auto& info = request.content.userInfo;
    if (saved && info && info->count("video") && std::filesystem::path(*saved).filename() == info->at("video")) {
      if (_beforeNotice) _beforeNotice();
      saved = _statistics.savedPath();
      (*offered.content.userInfo)["video"] = std::filesystem::path(*saved).filename().string();
      offered.content.actions = {
          {"default", "Open", "xdg-open", *saved},
          {"show-in-folder", "Show in folder", "xdg-open", std::filesystem::path(*saved).parent_path().string()},
      };
    }
    UNUserNotificationCenterWrapper::addNotificationRequest(offered, std::move(completion));
  }

 private:
  RecordingStatistics& _statistics;
  const std::function<void()> _beforeNotice;
  const std::atomic<bool>* const _endsWithoutFile;
};
