#include "host/OutputPlacement.h"

#include <filesystem>

#include "host/PlacementRecord.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NSFileManager.h"

namespace fs = std::filesystem;

void OutputPlacement::place() {
  std::lock_guard<std::mutex> guard(_mutex);
  auto saved = _statistics.savedPath();
  if (!_output || _placed || !saved) return;
  _placed = true;
  const std::string destination = destinationFor(*saved);
  NSErrorRef error;
  if (!move(*saved, destination, error)) {
    _failed = true;
    logLine(LogLevel::Error, "scr-broadcast: the recording could not be moved to " + destination + ": " +
                                 describe(error) + "; it is saved in " + *saved);
  }
}

bool OutputPlacement::failed() const {
  std::lock_guard<std::mutex> guard(_mutex);
  return _failed;
}

bool OutputPlacement::move(const std::string& saved, const std::string& destination, NSErrorRef& error) {
  // The recordings' folder lies in the app group's container.
  const std::string container = fs::path(saved).parent_path().parent_path().string();
  auto record = PlacementRecord::write(container, saved, destination, error);
  if (!record) return false;
  // Through the installed file manager, which notes where the recording went.
  bool moved = NSFileManager::defaultManager().moveItemAtPath(saved, destination, error);
  // Moved or not, nothing is left to finish: a failed move leaves both
  // places as they were.
  record->remove();
  return moved;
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
