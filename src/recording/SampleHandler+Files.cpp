// Where a recording lives: the temporary file while it is written, and a
// date-based name in the recordings folder once it is finished.

#include "app_group/SCRAppGroupKeys.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSUUID.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/SystemClock.h"
#include "recording/RecordingNames.h"
#include "recording/SampleHandler.h"

namespace {

// Passes when a folder stands at `path`; otherwise tries to make it (with
// its parents) and fails with the creation's error. A plain file in the way
// is never removed.
bool folderCheck(const std::string& path, NSErrorRef& error) {
  NSFileManager& files = NSFileManager::defaultManager();
  bool isDirectory = false;
  if (files.fileExistsAtPath(path, &isDirectory) && isDirectory) return true;
  files.createDirectoryAtPath(path, true, error);
  return !error;
}

NSErrorRef containerUnavailable(const char* folder) {
  return NSError::make(NSCocoaErrorDomain, 4,
                       std::string("The app group container is unavailable, so the folder \"") + folder +
                           "\" of app group " + kSCRAppGroupIdentifier + " cannot be made");
}

}  // namespace

std::optional<std::string> SampleHandler::videoDirPath() {
  if (_videoDirPath) return _videoDirPath;
  auto container = groupDirPath();
  if (!container) return std::nullopt;
  _videoDirPath = stringByAppendingPathComponent(*container, kSCRRecordingsFolder);
  return _videoDirPath;
}

std::optional<std::string> SampleHandler::tmpVideoDirPath() {
  if (_tmpVideoDirPath) return _tmpVideoDirPath;
  auto container = groupDirPath();
  if (!container) return std::nullopt;
  _tmpVideoDirPath = stringByAppendingPathComponent(*container, kSCRTemporaryFolder);
  return _tmpVideoDirPath;
}

std::optional<std::string> SampleHandler::getVideoSavePath(NSErrorRef& error) {
  std::string date = SystemClock::formatDateYYYYMMDD(platform::clock().timeIntervalSince1970());
  auto folder = videoDirPath();
  if (!folder) {
    error = containerUnavailable(kSCRRecordingsFolder);
    return std::nullopt;
  }
  if (!folderCheck(*folder, error)) return std::nullopt;
  return firstFreeRecordingPath(*folder, date);
}

std::optional<std::string> SampleHandler::getTmpVideoSavePath(NSErrorRef& error) {
  auto folder = tmpVideoDirPath();
  if (!folder) {
    error = containerUnavailable(kSCRTemporaryFolder);
    return std::nullopt;
  }
  if (!folderCheck(*folder, error)) return std::nullopt;
  std::string candidate = stringByAppendingPathExtension(stringByAppendingPathComponent(*folder, NSUUIDString()),
                                                         kSCRRecordingExtension);
  NSFileManager& files = NSFileManager::defaultManager();
  if (files.fileExistsAtPath(candidate)) files.removeItemAtPath(candidate, nullptr);
  return candidate;
}

void SampleHandler::moveTmpVideoToVideoPath(NSErrorRef& error) {
  NSFileManager& files = NSFileManager::defaultManager();
  std::string from = _savePathTmp.value_or("");
  std::string to = _savePath.value_or("");
  // The recordings folder may have been removed while recording; the start
  // made it, and so does the move.
  if (auto folder = videoDirPath()) {
    NSErrorRef ignored;
    folderCheck(*folder, ignored);
  }
  // The name was chosen at the start; another party (a recovery, a second
  // recorder, anyone) may have taken it since.
  if (moveToFreeRecordingPath(from, to, error)) {
    _savePath = to;
    files.removeItemAtPath(from, nullptr);  // nothing is left there; the result does not matter
    return;
  }
  // The move refuses to replace anything and leaves nothing half-made at the
  // final path, so whatever stands there is another party's and is spared.
  // The recording stays in the temporary folder, and the text says where.
  NSErrorRef moveError = error ? error : NSError::make(NSCocoaErrorDomain, 0, "The recording could not be moved");
  error = NSError::make(moveError->domain(), moveError->code(),
                        moveError->localizedDescription() + "; the recording is kept at '" + from + "'");
}
