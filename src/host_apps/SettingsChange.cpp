#include "host_apps/SettingsChange.h"

#include <charconv>
#include <algorithm>
#include <tuple>

#include "app_group/SCRAppGroupKeys.h"
#include "host_apps/HostContract.h"
#include "host_apps/VideoSizeChoice.h"
#include "platform/media/WriterLimits.h"

std::optional<SettingsChange::Checked> SettingsChange::check(std::string& problem) const {
  // Each with the range that makes sense, which its message names; any whole
  // number is taken here (the recorder caps what is out of it, and
  // unrecordable() refuses what no recording could take).
  const std::tuple<const Field*, const char*, const char*> given[] = {
      {&fps, kSCRRecordScreenFpsKey, "frames a second, 1 to 60 (0: the default, 30)"},
      {&width, kSCRRecordScreenWidthKey, "pixels, 4 to 16384 (0: the default, 720x1280)"},
      {&height, kSCRRecordScreenHeightKey, "pixels, 4 to 16384 (0: the default, 720x1280)"},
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

std::string SettingsChange::unrecordable(const Checked& checked, NSUserDefaults& store) const {
  auto after = [&](const char* key) {
    for (const auto& [written, number] : checked.numbers) {
      if (std::string(written) == key) return number;
    }
    return store.integerForKey(key);
  };
  const int64_t rate = after(kSCRRecordScreenBitRateKey);
  if (rate > kWriterMaxVideoBitRate) {
    return bitRate.name + " " + std::to_string(rate) + " is above the most the recorder takes, " +
           std::to_string(kWriterMaxVideoBitRate) + " bits a second (0: the default, 2097152)";
  }
  // The standard size's shorter side, rounded down to a multiple of 4, is
  // the video's shorter side on every screen; either side at 0 or below
  // gives the default size.
  const int64_t w = after(kSCRRecordScreenWidthKey), h = after(kSCRRecordScreenHeightKey);
  if (w <= 0 || h <= 0) return {};
  const int64_t shorter = std::min(w, h);
  if (shorter >= 4 && shorter - shorter % 4 <= kWriterMaxVideoSide) return {};
  return "the standard size " + std::to_string(w) + "x" + std::to_string(h) + " (" + width.name + ", " +
         height.name + ") cannot be recorded on any screen: its shorter side must be 4 to " +
         std::to_string(kWriterMaxVideoSide) + " pixels (0: the default, 720x1280)";
}

bool writeSettings(NSUserDefaults& store, const SettingsChange::Checked& checked) {
  for (const auto& [key, number] : checked.numbers) store.setInteger(number, key);
  if (checked.size) store.setObject(*checked.size, kVideoSizeKey);
  return store.flush();
}
