// The completion notice and the localized texts.

#include "app_group/SCRNotificationHelper.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSLocale.h"
#include "recording/SampleHandler.h"

namespace {

// Picks fixed texts by the user's language and hands the completion notice to
// SCRNotificationHelper. Both choices test the first preferred entry by substring, so a tag with a
// region such as zh-Hans-CN still matches, while an absent entry falls through to English. The
// notice goes by the bundle's localization, the stop reason by the system's language list, so the
// two can differ in language.
bool contains(const std::optional<std::string>& tag, const char* part) {
  return tag && tag->find(part) != std::string::npos;
}

}  // namespace

void SampleHandler::pushSuccessNotification() {
  auto localizations = NSBundle::preferredLocalizations();
  std::optional<std::string> localization;
  if (!localizations.empty()) localization = localizations.front();
  bool chinese = contains(localization, "zh-Hans");
  std::string title = chinese ? "录制完成！" : "Recording completed！";
  std::string body = chinese ? "点击这里，查看录屏完成情况。" : "Click here to check your recording.";
  // The notice carries the file's name without its directory.
  std::map<std::string, std::string> userInfo{{"video", lastPathComponent(_savePath.value_or(""))}};
  SCRNotificationHelper::sendScheduleNotificationWithInfo({{"title", title}, {"body", body}, {"userInfo", userInfo}});
}

std::string SampleHandler::getStopReason() {
  auto language = getSystemLanguageFull();
  if (contains(language, "zh-Hans")) return "主动结束";
  if (contains(language, "zh-Hant")) return "主動結束";
  if (contains(language, "ja")) return "自ら録画終了";
  return "Stop recording manually";
}

std::optional<std::string> SampleHandler::getSystemLanguageFull() {
  auto languages = NSLocale::preferredLanguages();
  if (languages.empty()) return std::nullopt;
  return languages.front();
}
