#pragma once
// The file manager the host installs for a broadcast: it notes each
// successful move, so that the summary can name where the recording went.

#include "host/RecordingStatistics.h"
#include "platform/foundation/NSFileManagerWrapper.h"

class MoveNotingFileManager : public NSFileManagerWrapper {
 public:
  MoveNotingFileManager(NSFileManager& target, RecordingStatistics& statistics)
      : NSFileManagerWrapper(target), _statistics(statistics) {}

  bool moveItemAtPath(const std::string& path, const std::string& toPath, NSErrorRef& error) override {
    bool moved = NSFileManagerWrapper::moveItemAtPath(path, toPath, error);
    if (moved) _statistics.noteMove(path, toPath);
    return moved;
  }

 private:
  RecordingStatistics& _statistics;
};
