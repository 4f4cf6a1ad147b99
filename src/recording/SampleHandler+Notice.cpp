// The completion notice and the localized texts.

#include "app_group/SCRNotificationHelper.h"
#include "recording/CompletionNotice.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSLocale.h"
#include "recording/SampleHandler.h"

namespace {

bool contains(const std::optional<std::string>& tag, const char* part) {
  return tag && tag->find(part) != std::string::npos;
}

}  // namespace

void SampleHandler::pushSuccessNotification() {
  // Runs after the move, which may have changed _savePath to a later free name, so the notice
  // carries the name used.
  SCRNotificationHelper::sendScheduleNotificationWithInfo(completionNoticeInfo(lastPathComponent(_savePath.value_or(""))));
}

std::string SampleHandler::getStopReason() {
  auto language = getSystemLanguageFull();
  // A substring test, so zh-Hans-CN matches too; an absent language falls through to English.
  if (contains(language, "zh-Hans")) return "主动结束";
  if (contains(language, "zh-Hant")) return "主動結束";
  if (contains(language, "ja")) return "自ら録画終了";
  return "Stop recording manually";
}

std::optional<std::string> SampleHandler::getSystemLanguageFull() {
  // The user's languages, not the bundle's localizations that the notice goes by, so the two can
  // differ.
  auto languages = NSLocale::preferredLanguages();
  if (languages.empty()) return std::nullopt;
  return languages.front();
}
