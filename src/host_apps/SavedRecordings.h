#pragma once
// The recordings saved in the container's recordings folder, newest first:
// what scr-host list prints and the recorder's window lists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/RecordingFile.h"

struct SavedRecording {
  std::string path;
  double modified = 0;  // seconds since 1970
  uintmax_t bytes = 0;
  std::optional<RecordingFacts> facts;  // absent: not readable as a recording
};

// The MP4 files of `folder`, newest first (by name among equals), each probed.
std::vector<SavedRecording> savedRecordings(const std::string& folder);
