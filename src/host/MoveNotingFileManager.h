#pragma once
// The file manager the host installs for a broadcast: it notes each
// successful move, so that the summary can name where the recording went.

#include <atomic>

#include "host/RecordingStatistics.h"
#include "platform/foundation/NSFileManagerWrapper.h"

class MoveNotingFileManager : public NSFileManagerWrapper {
 public:
  // While `endsWithoutFile` is set (a replay broadcast that saves nothing at
  // its end), there is no recording to move, and that is no failure.
  MoveNotingFileManager(NSFileManager& target, RecordingStatistics& statistics,
                        const std::atomic<bool>* endsWithoutFile = nullptr)
      : NSFileManagerWrapper(target), _statistics(statistics), _endsWithoutFile(endsWithoutFile) {}

  bool moveItemAtPath(const std::string& path, const std::string& toPath, NSErrorRef& error) override {
    if (_endsWithoutFile && _endsWithoutFile->load() && !fileExistsAtPath(path, nullptr)) return true;
    bool moved = NSFileManagerWrapper::moveItemAtPath(path, toPath, error);
    if (moved) _statistics.noteMove(path, toPath);
    return moved;
  }

 private:
  RecordingStatistics& _statistics;
  const std::atomic<bool>* const _endsWithoutFile;
};
