// scr-host list: the saved recordings, newest first.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "app_group/SCRAppGroupManager.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/media/RecordingFile.h"
#include "recording/RecordingNames.h"
#include "tools/HostCommands.h"

namespace fs = std::filesystem;

namespace {

struct Listed {
  fs::path path;
  double modified = 0;
  uintmax_t bytes = 0;
  std::optional<RecordingFacts> facts;
};

}  // namespace

int runList(bool json) {
  auto container = SCRAppGroupManager::instance().groupDirPath();
  if (!container) {
    std::fprintf(stderr, "scr-host: the app group container is unavailable (set XDG_DATA_HOME or HOME)\n");
    return 2;
  }
  std::string folder = stringByAppendingPathComponent(*container, kSCRRecordingsFolder);
  std::vector<Listed> found;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(folder, code)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".mp4") continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0) continue;
    found.push_back({entry.path(), static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9,
                     static_cast<uintmax_t>(info.st_size), probeRecording(entry.path())});
  }
  std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
  });
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : found) {
      nlohmann::json entry = {{"path", item.path.string()}, {"bytes", item.bytes}, {"readable", item.facts.has_value()}};
      if (item.facts) {
        entry["seconds"] = item.facts->seconds;
        entry["width"] = item.facts->width;
        entry["height"] = item.facts->height;
      }
      out.push_back(entry);
    }
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  if (found.empty()) {
    std::printf("no recordings in %s\n", folder.c_str());
    return 0;
  }
  std::printf("%-34s %9s %10s %11s\n", "recording (newest first)", "length", "size", "picture");
  for (const auto& item : found) {
    char length[32] = "unreadable", picture[32] = "-";
    if (item.facts) {
      std::snprintf(length, sizeof length, "%.1f s", item.facts->seconds);
      if (item.facts->width > 0) std::snprintf(picture, sizeof picture, "%dx%d", item.facts->width, item.facts->height);
    }
    std::printf("%-34s %9s %6.1f MiB %11s\n", item.path.filename().c_str(), length,
                static_cast<double>(item.bytes) / (1024.0 * 1024.0), picture);
  }
  std::printf("in %s\n", folder.c_str());
  return 0;
}
