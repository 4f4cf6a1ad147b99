/*
 * Moves a saved recording to where the user asked, with at most one attempt per object. place()
 * takes the path from the shared statistics, and a call made before one is saved leaves the
 * attempt to a later call.
 */
#include "host/OutputPlacement.h"

#include <filesystem>

#include "platform/foundation/Log.h"
#include "platform/foundation/NSFileManager.h"

namespace fs = std::filesystem;

void OutputPlacement::place() {
  std::lock_guard<std::mutex> guard(_mutex);
  auto saved = _statistics.savedPath();
  if (!_output || _placed || !saved) return;
  // Set before the move, so a failed one is not tried again.
  _placed = true;
  std::string destination = destinationFor(*saved);
  NSErrorRef error;
  // Through the installed file manager, which notes where the recording went.
  if (!NSFileManager::defaultManager().moveItemAtPath(*saved, destination, error)) {
    logWarning("the recording stays in " + *saved + ": " + describe(error));
  }
}

std::string OutputPlacement::destinationFor(const std::string& saved) const {
  std::error_code code;
  if (!fs::is_directory(*_output, code)) return *_output;
  const fs::path name = fs::path(saved).filename();
  fs::path destination = fs::path(*_output) / name;
  // symlink_status does not follow links, so a dangling link also counts as taken. With a.mp4 and
  // a_1.mp4 present, the result is a_2.mp4.
  for (int number = 1; fs::exists(fs::symlink_status(destination, code)); ++number) {
    destination = fs::path(*_output) / (name.stem().string() + "_" + std::to_string(number) + name.extension().string());
  }
  return destination.string();
}
