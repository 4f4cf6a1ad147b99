/*
 * Turns the locale environment variables into language tags and picks a localization from them.
 * preferredLanguages reads the variables and sends each name through tagFromPosixLocale, dropping
 * those that give no tag; preferredLocalizations takes the first tag it can serve.
 */
#include "platform/foundation/NSLocale.h"

#include <cstdlib>
#include <set>

namespace {

const char* firstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

}  // namespace

std::string NSLocale::tagFromPosixLocale(const std::string& locale) {
  std::string name = locale.substr(0, locale.find_first_of(".@"));  // drop encoding and modifier
  if (name.empty() || name == "C" || name == "POSIX") return {};
  auto separator = name.find_first_of("_-");
  std::string language = name.substr(0, separator);
  std::string region = separator == std::string::npos ? "" : name.substr(separator + 1);
  // zh_TW.UTF-8 becomes zh-Hant-TW and zh_CN becomes zh-Hans-CN; a region part that starts with
  // Han already names the script.
  if (language == "zh" && !region.empty() && region.rfind("Han", 0) != 0) {
    static const std::set<std::string> traditional = {"TW", "HK", "MO"};
    language += traditional.count(region) ? "-Hant" : "-Hans";
  }
  return region.empty() ? language : language + "-" + region;
}

std::vector<std::string> NSLocale::preferredLanguages() {
  std::vector<std::string> tags;
  auto add = [&](const std::string& locale) {
    if (auto tag = tagFromPosixLocale(locale); !tag.empty()) tags.push_back(tag);
  };
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string all = list;
    // The <= admits an empty last item: "en:" also adds "", which gives no tag.
    for (size_t start = 0; start <= all.size();) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      add(all.substr(start, end - start));
      start = end + 1;
    }
    if (!tags.empty()) return tags;
  }
  if (const char* locale = firstSetVariable({"LC_ALL", "LC_MESSAGES", "LANG"})) add(locale);
  return tags;
}

std::vector<std::string> NSBundle::preferredLocalizations() {
  for (const std::string& tag : NSLocale::preferredLanguages()) {
    // Tags such as zh-Hant-TW or fr match neither test, and the next preference is tried.
    if (tag.rfind("zh-Hans", 0) == 0) return {"zh-Hans"};
    if (tag == "en" || tag.rfind("en-", 0) == 0) return {"en"};
  }
  return {"en"};
}
