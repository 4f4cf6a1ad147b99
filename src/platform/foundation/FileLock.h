#pragma once
// An exclusive advisory lock (flock) on a file, held while the object lives.
// A recorder holds one on the file it writes, so that a recovery run, which
// asks isHeldElsewhere, leaves that file alone.

#include <optional>
#include <string>

#include "platform/foundation/NSError.h"
#include "platform/foundation/UniqueFd.h"

class FileLock {
 public:
  // Locks the file at `path`; absent, with `error` set, when the file cannot
  // be opened or another process holds the lock.
  static std::optional<FileLock> lock(const std::string& path, NSErrorRef& error);
  // True when a lock on `path` is held by another open file (another process,
  // or another lock of this one).
  static bool isHeldElsewhere(const std::string& path);

  // Flushes the locked file to the disk; false when it cannot. Any thread.
  bool sync() const;
  // Writes what the locked file holds to a new file at `path` (made with its
  // folder when missing), also when the locked file's name was removed:
  // the lock keeps its contents alive. False with `error` set when it cannot.
  bool copyTo(const std::string& path, NSErrorRef& error) const;

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : _fd(std::move(fd)) {}
  UniqueFd _fd;
};
