#pragma once
// Where the user asked the saved recording to go (--output): once the
// recorder has reported success, it moves there, into a folder under its
// own name (the next free one when that is taken) or to a new file's name.
// The platform's move renames on one file system, and across file systems
// copies, syncs, renames into place and only then removes the original, so
// the recording is never lost. The move is noted first (PlacementRecord),
// so that `scr-host recover` finishes one that a kill cut short.
//
// A move that fails is the user's to know, quiet or not: the recording
// stays saved where the recorder put it, the error line says where and
// why, and failed() tells the host to exit with its own status.

#include <mutex>
#include <optional>
#include <string>

#include "host/RecordingStatistics.h"
#include "platform/foundation/NSError.h"

class OutputPlacement {
 public:
  OutputPlacement(std::optional<std::string> output, RecordingStatistics& statistics)
      : _output(std::move(output)), _statistics(statistics) {}

  // Moves the saved recording, the first time it is called after it was
  // saved; later calls do nothing. Any thread.
  void place();
  // True once a move was asked for and did not happen. Any thread.
  bool failed() const;

 private:
  std::string destinationFor(const std::string& saved) const;
  bool move(const std::string& saved, const std::string& destination, NSErrorRef& error);

  const std::optional<std::string> _output;
  RecordingStatistics& _statistics;
  mutable std::mutex _mutex;
  bool _placed = false;  // guarded by _mutex
  bool _failed = false;  // guarded by _mutex
};
