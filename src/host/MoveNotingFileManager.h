#pragma once
// The file manager the host installs for a broadcast: it forwards every call
// to the file manager it wraps and notes each successful move, so that the
// summary can name where the recording went.

#include "host/RecordingStatistics.h"
#include "platform/foundation/NSFileManager.h"

class MoveNotingFileManager : public NSFileManager {
 public:
  MoveNotingFileManager(NSFileManager& wrapped, RecordingStatistics& statistics)
      : _wrapped(wrapped), _statistics(statistics) {}

  bool fileExistsAtPath(const std::string& path, bool* isDirectory) override {
    return _wrapped.fileExistsAtPath(path, isDirectory);
  }
  bool itemExistsAtPath(const std::string& path) override { return _wrapped.itemExistsAtPath(path); }
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, NSErrorRef& error) override {
    return _wrapped.createDirectoryAtPath(path, withIntermediateDirectories, error);
  }
  bool moveItemAtPath(const std::string& path, const std::string& toPath, NSErrorRef& error) override {
    bool moved = _wrapped.moveItemAtPath(path, toPath, error);
    if (moved) _statistics.noteMove(path, toPath);
    return moved;
  }
  bool removeItemAtPath(const std::string& path, NSErrorRef* error) override {
    return _wrapped.removeItemAtPath(path, error);
  }
  std::optional<std::string> containerURLForSecurityApplicationGroupIdentifier(
      const std::string& groupIdentifier) override {
    return _wrapped.containerURLForSecurityApplicationGroupIdentifier(groupIdentifier);
  }

 private:
  NSFileManager& _wrapped;
  RecordingStatistics& _statistics;
};
