/*
 * Joins each folder's name to the app group container's path, looked up anew at each call.
 */
#include "host_apps/HostContract.h"

#include "app_group/SCRAppGroupManager.h"
#include "platform/foundation/NSFileManager.h"
#include "recording/RecordingNames.h"

namespace {

// An absent container passes through as nullopt, so callers must test the result before using it
// as a path.
std::optional<std::string> inContainer(const char* name) {
  auto container = SCRAppGroupManager::instance().groupDirPath();
  if (!container) return std::nullopt;
  return stringByAppendingPathComponent(*container, name);
}

}  // namespace

std::optional<std::string> recordingsFolder() { return inContainer(kSCRRecordingsFolder); }

std::optional<std::string> temporaryFolder() { return inContainer(kSCRTemporaryFolder); }

std::optional<std::string> storeFolder() { return inContainer("Library/Preferences"); }
