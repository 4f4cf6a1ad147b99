#pragma once
// The recordings that arrive in a folder (moved or written into it, as the
// recorder's move into the recordings folder does) from construction on,
// by name: also one that leaves again at once (--output moves the saved
// recording on right after it is reported). Without polling: the folder's
// events queue up until collect() reads them. Should the folder itself go
// (removed and made again), what is in it and was written since
// construction counts as arrived. Made and used on one thread.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/UniqueFd.h"

class RecordingArrivals {
 public:
  explicit RecordingArrivals(std::string folder);
  RecordingArrivals(const RecordingArrivals&) = delete;
  RecordingArrivals& operator=(const RecordingArrivals&) = delete;

  // The paths of the recordings (".mp4") that arrived since construction,
  // in order of arrival; each once.
  const std::vector<std::string>& collect();

 private:
  void note(const std::string& name);

  const std::string _folder;
  UniqueFd _inotify;
  const std::filesystem::file_time_type _since;
  bool _watching = false;
  std::vector<std::string> _arrived;
};
