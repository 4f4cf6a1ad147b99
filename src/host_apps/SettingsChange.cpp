#include "host_apps/SettingsChange.h"

#include <charconv>
#include <tuple>

#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/HostContract.h"
#include "host_apps/VideoSizeChoice.h"

std::optional<SettingsChange::Checked> SettingsChange::check(std::string& problem) const {
  // Each with the range that makes sense, which its message names; any whole
  // number is stored (the recorder caps or refuses what is out of it).
  const std::tuple<const Field*, const char*, const char*> given[] = {
      {&fps, kSCRRecordScreenFpsKey, "frames a second, 1 to 60 (0: the default, 30)"},
      {&width, kSCRRecordScreenWidthKey, "pixels, 2 to 16384 (0: the default, 720x1280)"},
      {&height, kSCRRecordScreenHeightKey, "pixels, 2 to 16384 (0: the default, 720x1280)"},
      {&bitRate, kSCRRecordScreenBitRateKey, "bits a second, 1000 to 800000000 (0: the default, 2097152)"}};
  Checked checked;
  for (const auto& [field, key, range] : given) {
    if (!field->text) continue;
    const std::string& value = *field->text;
    int64_t number = 0;
    auto [rest, code] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || code != std::errc() || rest != value.data() + value.size()) {
      problem = field->name + " needs a whole number of " + range + ", not '" + value + "'";
      return std::nullopt;
    }
    checked.numbers.emplace_back(key, number);
  }
  if (size.text) {
    std::string why;
    if (!parseVideoSize(*size.text, why)) {
      // The parser names the option; a window names its field instead.
      if (why.rfind("--size ", 0) == 0) why = size.name + why.substr(6);
      problem = why;
      return std::nullopt;
    }
    checked.size = *size.text;
  }
  return checked;
}

bool writeSettings(NSUserDefaults& store, const SettingsChange::Checked& checked) {
  for (const auto& [key, number] : checked.numbers) store.setInteger(number, key);
  if (checked.size) store.setObject(*checked.size, kVideoSizeKey);
  return store.flush();
}
