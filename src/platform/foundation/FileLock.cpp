#include "platform/foundation/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

std::optional<FileLock> FileLock::lock(const std::string& path, NSErrorRef& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = NSError::fromErrno(errno, "Cannot open the file to lock it", path);
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = NSError::fromErrno(errno, "Cannot lock", path);
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

bool FileLock::isHeldElsewhere(const std::string& path) {
  NSErrorRef error;
  auto probe = lock(path, error);
  // A file that exists but cannot even be opened counts as held: it is not
  // ours to touch.
  return !probe && ::access(path.c_str(), F_OK) == 0;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = other._fd;
    other._fd = -1;
  }
  return *this;
}

bool FileLock::sync() const { return _fd >= 0 && ::fsync(_fd) == 0; }

bool FileLock::copyTo(const std::string& path, NSErrorRef& error) const {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return failWith(error, NSError::fromErrno(errno, "Cannot create", path));
  char buffer[1 << 16];
  off_t at = 0;
  int failure = 0;
  for (;;) {
    ssize_t n = ::pread(_fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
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
  if (failure) {
    ::unlink(path.c_str());
    return failWith(error, NSError::fromErrno(failure, "Cannot write", path));
  }
  return true;
}

FileLock::~FileLock() {
  if (_fd >= 0) ::close(_fd);
}
