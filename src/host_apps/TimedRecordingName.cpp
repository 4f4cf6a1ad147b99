/*
 * Formats the given time to the second, then tries the plain name, _2, _3 and so on until it meets
 * a path that does not exist.
 */
#include "host_apps/TimedRecordingName.h"

#include <filesystem>

std::string timedRecordingPath(const std::string& folder, const std::tm& localTime) {
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "Screenrecord_%Y-%m-%d_%H-%M-%S", &localTime);
  const std::filesystem::path base = std::filesystem::path(folder) / stamp;
  std::filesystem::path candidate = base.string() + ".mp4";
  for (int next = 2; std::filesystem::exists(candidate); ++next) {
    candidate = base.string() + "_" + std::to_string(next) + ".mp4";
  }
  return candidate.string();
}
