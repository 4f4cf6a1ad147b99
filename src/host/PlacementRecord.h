#pragma once
// The note of a move the user asked for (--output), written down before the
// move starts, so that `scr-host recover` can finish one that a kill cut
// short: with it, a recording is never left twice (the copy in place and
// the original not yet removed) and no unfinished copy stays behind.
//
// A record is a file `<name>.<UUID>` in `<container>/Library/Placements/`:
// the recording's path, a NUL, where it goes, a NUL. It is written whole
// (a hidden file renamed into place, both synced) and is locked (flock) by
// whoever is moving the recording, from before it appears until it is
// removed, so that a recovery leaves a move under way alone.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"
#include "platform/foundation/UniqueFd.h"

class PlacementRecord {
 public:
  // The folder of the records of the app group whose container is `container`.
  static std::string folderIn(const std::string& container);

  // Notes that `recording` goes to `destination`, durably, and keeps the
  // record locked. Absent, with `error`, when it cannot be written.
  static std::optional<PlacementRecord> write(const std::string& container, const std::string& recording,
                                              const std::string& destination, NSErrorRef& error);
  // Takes the lock on the record at `path` and reads it: absent when another
  // process holds it (a move under way), when it is gone, or when it does
  // not hold two paths (`error` then says why).
  static std::optional<PlacementRecord> take(const std::string& path, NSErrorRef& error);
  // The records in `folder`, and the hidden ones a killed write left.
  static std::vector<std::string> recordsIn(const std::string& folder);
  static std::vector<std::string> unfinishedWritesIn(const std::string& folder);

  const std::string& recording() const { return _recording; }
  const std::string& destination() const { return _destination; }
  const std::string& path() const { return _path; }

  // Removes the record, durably; the lock goes with the object.
  void remove() const;

  PlacementRecord(PlacementRecord&&) noexcept = default;
  PlacementRecord& operator=(PlacementRecord&&) noexcept = default;

 private:
  PlacementRecord(UniqueFd fd, std::string path, std::string recording, std::string destination)
      : _fd(std::move(fd)), _path(std::move(path)), _recording(std::move(recording)),
        _destination(std::move(destination)) {}

  UniqueFd _fd;  // holds the lock
  std::string _path, _recording, _destination;
};
