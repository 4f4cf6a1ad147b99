/*
 * Lists a folder's .mp4 files with time, size and probed facts, then sorts them.
 */
#include "host_apps/SavedRecordings.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

std::vector<SavedRecording> savedRecordings(const std::string& folder) {
  std::vector<SavedRecording> found;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(folder, code)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".mp4") continue;
    struct stat info {};
    // A file may vanish between the listing and this call; it is then left out.
    if (::stat(entry.path().c_str(), &info) != 0) continue;
    found.push_back({entry.path().string(), static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9,
                     static_cast<uintmax_t>(info.st_size), probeRecording(entry.path())});
  }
  std::sort(found.begin(), found.end(), [](const SavedRecording& a, const SavedRecording& b) {
    // Equal times fall back to the path, descending: b.mp4 comes before a.mp4.
    return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
  });
  return found;
}
