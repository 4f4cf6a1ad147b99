#include "platform/foundation/SpaceReserve.h"

#include <fcntl.h>
#include <sys/stat.h>

SpaceReserve::SpaceReserve(const std::string& path)
    : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  struct stat info {};
  if (!_fd || ::fstat(_fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    _fd.reset();
    return;
  }
  // Allocated, not only sized: a sparse file would keep no room. A part at a
  // time, so that a disk too full for all of it keeps what it has room for.
  for (off_t size = info.st_size; size < kBytes; size += kPart) {
    if (::posix_fallocate(_fd.get(), size, kPart) != 0) break;
  }
}

bool SpaceReserve::giveBack() {
  std::lock_guard<std::mutex> guard(_mutex);
  struct stat info {};
  if (!_fd || ::fstat(_fd.get(), &info) != 0 || info.st_size <= 0) return false;
  return ::ftruncate(_fd.get(), info.st_size > kPart ? info.st_size - kPart : 0) == 0;
}
