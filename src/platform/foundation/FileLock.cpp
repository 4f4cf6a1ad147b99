/*
 * Takes a non-blocking flock on a file and works through the descriptor that holds it, so syncing
 * and copying reach the locked file even if its name is gone.
 */
#include "platform/foundation/FileLock.h"

#include "platform/foundation/FileSync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

std::optional<FileLock> FileLock::lock(const std::string& path, NSErrorRef& error) {
  // Read access is enough for flock; O_NOFOLLOW refuses a symbolic link as the last part of the
  // path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    error = NSError::fromErrno(errno, "Cannot open the file to lock it", path);
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = NSError::fromErrno(errno, "Cannot lock", path);
    return std::nullopt;
  }
  return FileLock(std::move(fd));
}

bool FileLock::isHeldElsewhere(const std::string& path) {
  NSErrorRef error;
  // A lock obtained here is only a probe and ends on return. A missing file also fails to lock,
  // which the access test tells apart.
  auto probe = lock(path, error);
  // A file that exists but cannot even be opened counts as held: it is not
  // ours to touch.
  return !probe && ::access(path.c_str(), F_OK) == 0;
}

bool FileLock::sync() const { return _fd && ::fsync(_fd.get()) == 0; }

bool FileLock::copyTo(const std::string& path, NSErrorRef& error) const {
  std::error_code ignored;
  // An error here is ignored because creating the file then fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  if (int failure = copyToNewFile(_fd.get(), path)) return failWith(error, NSError::fromErrno(failure, "Cannot write", path));
  return true;
}
