// scr-host recover: saves the recordings that a killed recorder left in the
// temporary folder.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app_group/SCRAppGroupManager.h"
#include "platform/foundation/FileLock.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/SystemClock.h"
#include "platform/media/ffmpeg/Mp4Remux.h"
#include "recording/RecordingNames.h"
#include "tools/HostCommands.h"

namespace fs = std::filesystem;

int runRecover() {
  auto container = SCRAppGroupManager::instance().groupDirPath();
  if (!container) {
    std::fprintf(stderr, "scr-host: the app group container is unavailable (set XDG_DATA_HOME or HOME)\n");
    return 2;
  }
  std::string temporary = stringByAppendingPathComponent(*container, kSCRTemporaryFolder);
  std::string recordings = stringByAppendingPathComponent(*container, kSCRRecordingsFolder);
  std::vector<fs::path> left;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(temporary, code)) {
    if (entry.is_regular_file() && entry.path().extension() == ".mp4") left.push_back(entry.path());
  }
  std::sort(left.begin(), left.end());
  if (left.empty()) {
    std::printf("nothing to recover in %s\n", temporary.c_str());
    return 0;
  }
  NSErrorRef folderError;
  if (!NSFileManager::defaultManager().createDirectoryAtPath(recordings, true, folderError)) {
    std::fprintf(stderr, "scr-host: %s\n", describe(folderError).c_str());
    return 2;
  }

  int failures = 0;
  for (const fs::path& file : left) {
    if (FileLock::isHeldElsewhere(file)) {
      std::printf("skipped %s: a recorder is still writing it\n", file.c_str());
      continue;
    }
    // Named for the day it was recorded.
    struct stat info {};
    double modified = ::stat(file.c_str(), &info) == 0 ? static_cast<double>(info.st_mtime) : SystemClock().timeIntervalSince1970();
    std::string final = firstFreeRecordingPath(recordings, SystemClock::formatDateYYYYMMDD(modified));
    std::string staging = final + ".partial";
    double seconds = 0;
    NSErrorRef error;
    if (recoverToRegularMp4(file, staging, &seconds, error) &&
        !NSFileManager::defaultManager().moveItemAtPath(staging, final, error)) {
      ::unlink(staging.c_str());
    }
    if (error) {
      ++failures;
      std::printf("left %s where it is: %s\n", file.c_str(), describe(error).c_str());
      continue;
    }
    NSFileManager::defaultManager().removeItemAtPath(file, nullptr);
    std::printf("recovered %s -> %s (%.1f s)\n", file.c_str(), final.c_str(), seconds);
  }
  return failures ? 1 : 0;
}
