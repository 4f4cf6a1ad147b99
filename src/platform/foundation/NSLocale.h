#pragma once
// The user's language preferences and the localizations the extension
// declares ("en" and "zh-Hans").

#include <string>
#include <vector>

namespace NSLocale {
// BCP 47 tags, most preferred first, from LANGUAGE (colon-separated), else
// LC_ALL, LC_MESSAGES, LANG. Chinese gets its script (zh_CN is zh-Hans-CN,
// zh_TW is zh-Hant-TW); C and POSIX give nothing.
std::vector<std::string> preferredLanguages();
// One POSIX locale name as a BCP 47 tag; empty for C, POSIX or nothing.
std::string tagFromPosixLocale(const std::string& locale);
}  // namespace NSLocale

namespace NSBundle {
// The declared localizations that match the user's preferences, best first;
// "en" when none does.
std::vector<std::string> preferredLocalizations();
}  // namespace NSBundle
