#include "recording/RecordingNames.h"

#include <cstdint>

#include "platform/foundation/NSFileManager.h"

namespace {
constexpr const char* kNamePrefix = "Screenrecord";
constexpr const char* kExtension = "mp4";
}  // namespace

std::string firstFreeRecordingPath(const std::string& folder, const std::string& date) {
  NSFileManager& files = NSFileManager::defaultManager();
  std::string base = std::string(kNamePrefix) + "_" + date;
  std::string candidate = stringByAppendingPathExtension(stringByAppendingPathComponent(folder, base), kExtension);
  if (!files.itemExistsAtPath(candidate)) return candidate;
  for (int64_t counter = 1;; ++counter) {
    candidate = stringByAppendingPathExtension(
        stringByAppendingPathComponent(folder, base + "_" + std::to_string(counter)), kExtension);
    if (!files.itemExistsAtPath(candidate)) return candidate;
  }
}

std::string nextFreeRecordingPath(const std::string& taken) {
  std::string name = lastPathComponent(taken);
  std::string prefix = std::string(kNamePrefix) + "_";
  const size_t dateLength = 8;  // yyyyMMdd
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + dateLength || name.size() == taken.size()) {
    return taken;
  }
  std::string folder = taken.substr(0, taken.size() - name.size() - 1);
  return firstFreeRecordingPath(folder, name.substr(prefix.size(), dateLength));
}
