#pragma once
// Where a change made in place to a file goes: straight to the file. A test
// puts a recorder of each write and sync in its place, to rebuild every
// state that a crash midway can leave on the disk.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

class FileWrites {
 public:
  virtual ~FileWrites() = default;

  // The one that writes to the file itself.
  static FileWrites& direct() {
    static FileWrites writes;
    return writes;
  }

  // Writes all `size` bytes of `data` at `at` of the open file `fd`; false
  // with errno set when it cannot (ENOSPC for a short write).
  virtual bool write(int fd, const void* data, size_t size, int64_t at) {
    ssize_t written = ::pwrite(fd, data, size, at);
    if (written == static_cast<ssize_t>(size)) return true;
    if (written >= 0) errno = ENOSPC;
    return false;
  }
  // Puts what was written on the disk: the writes before it land before
  // those after it; between two syncs, a crash may leave any of them.
  virtual bool sync(int fd) { return ::fdatasync(fd) == 0; }
};
