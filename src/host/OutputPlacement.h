#pragma once
// Where the user asked the saved recording to go (--output): once the
// recorder has reported success, it moves there, into a folder under its
// own name (the next free one when that is taken) or to a new file's name.
// The platform's move renames on one file system, and across file systems
// copies, syncs, renames into place and only then removes the original, so
// the recording is never lost; should the move fail, it stays saved where
// the recorder put it, with a warning.

#include <mutex>
#include <optional>
#include <string>

#include "host/RecordingStatistics.h"

class OutputPlacement {
 public:
  OutputPlacement(std::optional<std::string> output, RecordingStatistics& statistics)
      : _output(std::move(output)), _statistics(statistics) {}

  // Moves the saved recording, the first time it is called after it was
  // saved; later calls do nothing. Any thread.
  void place();

 private:
  std::string destinationFor(const std::string& saved) const;

  const std::optional<std::string> _output;
  RecordingStatistics& _statistics;
  std::mutex _mutex;
  bool _placed = false;  // guarded by _mutex
};
