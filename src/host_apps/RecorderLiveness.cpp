/*
 * Judges from two signs whether a recorder still lives: the lock on an .mp4 in the temporary
 * folder and the age of the store's heartbeat.
 */
#include "host_apps/RecorderLiveness.h"

#include <filesystem>

#include "app_group/SCRAppGroupKeys.h"
#include "app_group/SCRAppGroupManager.h"
#include "platform/foundation/FileLock.h"
#include "platform/foundation/SystemClock.h"

int recordersWriting(const std::string& temporaryFolder) {
  int held = 0;
  std::error_code code;
  // With the error code, a folder that cannot be opened gives an empty loop and so a count of 0.
  for (const auto& entry : std::filesystem::directory_iterator(temporaryFolder, code)) {
    // The file being written: a finish may briefly hold its regular copy too.
    if (entry.is_regular_file() && entry.path().extension() == ".mp4" && FileLock::isHeldElsewhere(entry.path())) {
      ++held;
    }
  }
  return held;
}

bool recorderStoppedUnexpectedly(const std::string& temporaryFolder) {
  NSUserDefaults* store = SCRAppGroupManager::instance().groupUserDefault();
  if (!store) return false;
  int64_t state = store->integerForKey(kSCRRecordScreenStateKey);
  if (state != SCRRecordScreenStateRecording && state != SCRRecordScreenStateFinishing) return false;
  int64_t heartbeat = store->integerForKey(kSCRRecordScreenLastWriteTimeKey);
  int64_t now = static_cast<int64_t>(SystemClock().timeIntervalSince1970());
  // A heartbeat 5 s old still passes, one of 6 s does not; only then is the folder searched for a
  // held file, which clears a paused recorder that writes no heartbeat.
  return now - heartbeat > kSCRStaleHeartbeatSeconds && !aRecorderIsWriting(temporaryFolder);
}
