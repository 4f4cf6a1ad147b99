// scr-host list: the saved recordings, newest first.

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "host_apps/HostContract.h"
#include "host_apps/SavedRecordings.h"
#include "tools/HostCommands.h"

// Returns 2 when no folder is known and 0 otherwise, also for an empty list, which prints [] as
// JSON or one sentence as text. The error goes to stderr, so JSON on stdout stays parseable.
int runList(bool json) {
  std::optional<std::string> folder = recordingsFolder();
  if (!folder) {
    std::fprintf(stderr, "scr-host: the app group container is unavailable (set XDG_DATA_HOME or HOME)\n");
    return 2;
  }
  const std::vector<SavedRecording> found = savedRecordings(*folder);
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : found) {
      nlohmann::json entry = {{"path", item.path}, {"bytes", item.bytes}, {"readable", item.facts.has_value()}};
      if (item.facts) {
        entry["seconds"] = item.facts->seconds;
        entry["width"] = item.facts->width;
        entry["height"] = item.facts->height;
      }
      out.push_back(entry);
    }
    // A Linux path may hold bytes that are not UTF-8; dump() would throw on them by default, while
    // this handler writes a replacement character.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  if (found.empty()) {
    std::printf("no recordings in %s\n", folder->c_str());
    return 0;
  }
  std::printf("%-34s %9s %10s %11s\n", "recording (newest first)", "length", "size", "picture");
  for (const auto& item : found) {
    // A file without facts keeps both words; one whose width is 0 keeps just the dash.
    char length[32] = "unreadable", picture[32] = "-";
    if (item.facts) {
      std::snprintf(length, sizeof length, "%.1f s", item.facts->seconds);
      if (item.facts->width > 0) std::snprintf(picture, sizeof picture, "%dx%d", item.facts->width, item.facts->height);
    }
    // Six places plus " MiB" fill the ten columns of the size heading: 5242880 bytes print as 5.0
    // MiB.
    std::printf("%-34s %9s %6.1f MiB %11s\n", std::filesystem::path(item.path).filename().c_str(), length,
                static_cast<double>(item.bytes) / (1024.0 * 1024.0), picture);
  }
  std::printf("in %s\n", folder->c_str());
  return 0;
}
