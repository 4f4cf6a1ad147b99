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
  if (!files.fileExistsAtPath(candidate)) return candidate;
  for (int64_t counter = 1;; ++counter) {
    candidate = stringByAppendingPathExtension(
        stringByAppendingPathComponent(folder, base + "_" + std::to_string(counter)), kExtension);
    if (!files.fileExistsAtPath(candidate)) return candidate;
  }
}
