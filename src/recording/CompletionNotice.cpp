/*
 * Picks Chinese or English text by the bundle's first preferred localization and packs it with the
 * file name for the notice.
 */
#include "recording/CompletionNotice.h"

#include "platform/foundation/NSLocale.h"

SCRNotificationInfo completionNoticeInfo(const std::string& fileName) {
  auto localizations = NSBundle::preferredLocalizations();
  // An empty list or another first entry, zh-Hant included, gives English.
  bool chinese = !localizations.empty() && localizations.front().find("zh-Hans") != std::string::npos;
  std::string title = chinese ? "录制完成！" : "Recording completed！";
  std::string body = chinese ? "点击这里，查看录屏完成情况。" : "Click here to check your recording.";
  std::map<std::string, std::string> userInfo{{"video", fileName}};
  return {{"title", title}, {"body", body}, {"userInfo", userInfo}};
}
