/*
 * Copies an open file to a new name and flushes files or folders to the disk through short-lived
 * descriptors. Failures come back as an errno from the copy and as false from the flushes.
 */
#include "platform/foundation/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool syncOpened(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

int copyToNewFile(int from, const std::string& to) {
  // The mode a new file of the user's gets (their umask decides), as the
  // original had when it was made.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return errno;
  char buffer[1 << 16];
  off_t at = 0;
  int failure = 0;
  for (;;) {
    // pread keeps its own offset, so the copy starts at byte 0 wherever `from` stands and leaves
    // that position unmoved.
    ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    // A write may take only part of the buffer; `done` carries on from there, and EINTR just tries
    // again.
    for (ssize_t done = 0; done < n && !failure;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) failure = errno;
      if (w > 0) done += w;
    }
    if (failure) break;
    at += n;
  }
  if (!failure && ::fsync(out) != 0) failure = errno;
  if (::close(out) != 0 && !failure) failure = errno;
  // A file that already stood at `to` failed the O_EXCL open above, so it never gets here to be
  // removed.
  if (failure) ::unlink(to.c_str());
  return failure;
}

bool syncFile(const std::string& path) { return syncOpened(path, O_RDONLY); }

bool syncParentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "a.mp4" gives ".", "/a.mp4" gives "/", and "/v/a.mp4" gives "/v".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return syncOpened(folder, O_RDONLY | O_DIRECTORY);
}
