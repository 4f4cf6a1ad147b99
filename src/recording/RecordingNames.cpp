/*
 * Picks date-based file names for recordings and moves a file to one. A name found free is not
 * reserved, so the move itself detects a clash, and the search then runs again for the same day.
 */
#include "recording/RecordingNames.h"

#include <cerrno>
#include <cstdint>

#include "platform/foundation/NSFileManager.h"

namespace {
constexpr const char* kNamePrefix = "Screenrecord";
// Names tried by a move before it gives up, should others keep taking them.
constexpr int kMoveNameAttempts = 100;
}  // namespace

std::string firstFreeRecordingPath(const std::string& folder, const std::string& date) {
  NSFileManager& files = NSFileManager::defaultManager();
  std::string base = std::string(kNamePrefix) + "_" + date;
  std::string candidate = stringByAppendingPathExtension(stringByAppendingPathComponent(folder, base), kSCRRecordingExtension);
  if (!files.itemExistsAtPath(candidate)) return candidate;
  for (int64_t counter = 1;; ++counter) {
    candidate = stringByAppendingPathExtension(
        stringByAppendingPathComponent(folder, base + "_" + std::to_string(counter)), kSCRRecordingExtension);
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
  // "/r/Screenrecord_20240105_2.mp4" gives folder "/r" and date "20240105". The search restarts at
  // the name without a number, so a lower one freed meanwhile can be chosen.
  std::string folder = taken.substr(0, taken.size() - name.size() - 1);
  return firstFreeRecordingPath(folder, name.substr(prefix.size(), dateLength));
}

bool moveToFreeRecordingPath(const std::string& from, std::string& to, NSErrorRef& error) {
  for (int attempt = 0; attempt < kMoveNameAttempts; ++attempt) {
    // Clears the previous attempt's clash, so that a later success does not leave an error set.
    error = nullptr;
    if (NSFileManager::defaultManager().moveItemAtPath(from, to, error)) return true;
    // Only a taken name earns another try; other failures keep `to` unchanged and end the loop
    // with their error.
    bool taken = error && error->domain() == NSPOSIXErrorDomain && error->code() == EEXIST;
    std::string next = taken ? nextFreeRecordingPath(to) : to;
    if (next == to) return false;
    to = next;
  }
  return false;
}
