/*
 * Keeps the notes of moves as files, with the file system giving both durability and exclusion.
 * write() fills and locks a hidden file and then renames it, while take() locks a named file,
 * checks that the path still leads to it and splits its text. Both return an object whose
 * descriptor carries the flock, so the lock lasts as long as that object. The two listing methods
 * tell finished records from unfinished ones by the leading dot alone.
 */
#include "host/PlacementRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "platform/foundation/FileSync.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSUUID.h"

namespace fs = std::filesystem;

namespace {

// A record is two paths; anything longer is not one.
constexpr size_t kLargestRecord = 2 * (PATH_MAX + 1);

bool writeAll(int fd, const std::string& data) {
  // A write may take only part of the data or be interrupted by a signal, so each turn goes on
  // from `done`. A return of 0 counts as a failure, so that the loop cannot spin.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> filesIn(const std::string& folder, bool hidden) {
  std::vector<std::string> found;
  std::error_code code;
  // A folder that cannot be opened, such as one not made yet, gives an empty list and no error.
  for (const auto& entry : fs::directory_iterator(folder, code)) {
    // is_regular_file() follows links, so a link to a file has to be turned away by its own test.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if ((entry.path().filename().string().front() == '.') == hidden) found.push_back(entry.path().string());
  }
  return found;
}

}  // namespace

std::string PlacementRecord::folderIn(const std::string& container) {
  return stringByAppendingPathComponent(container, "Library/Placements");
}

std::optional<PlacementRecord> PlacementRecord::write(const std::string& container, const std::string& recording,
                                                      const std::string& destination, NSErrorRef& error) {
  const std::string folder = folderIn(container);
  if (!NSFileManager::defaultManager().createDirectoryAtPath(folder, true, error)) return std::nullopt;
  // The UUID keeps two moves of recordings with the same file name, from different folders, from
  // sharing a record.
  const std::string name = lastPathComponent(recording) + "." + NSUUIDString();
  const std::string hidden = stringByAppendingPathComponent(folder, "." + name);
  const std::string path = stringByAppendingPathComponent(folder, name);
  // O_EXCL insists on a new file, and O_CLOEXEC keeps a program started later from inheriting the
  // descriptor and, with it, the lock.
  UniqueFd fd(::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = NSError::fromErrno(errno, "Cannot note the move of the recording in", hidden);
    return std::nullopt;
  }
  // Locked before it has its name, so that no recovery ever finds it free
  // while the move is under way.
  int failure = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  // Each step runs only if the ones before it worked, so `failure` keeps the first error. The text
  // is synced before the rename, so that after a crash the final name does not stand for half a
  // record.
  if (!failure && !writeAll(fd.get(), recording + '\0' + destination + '\0')) failure = errno ? errno : EIO;
  if (!failure && ::fsync(fd.get()) != 0) failure = errno;
  if (!failure && ::rename(hidden.c_str(), path.c_str()) != 0) failure = errno;
  if (failure) {
    ::unlink(hidden.c_str());
    error = NSError::fromErrno(failure, "Cannot note the move of the recording in", hidden);
    return std::nullopt;
  }
  // The rename survives a crash only once the folder is synced too. If that fails, the record is
  // taken back, since the caller is told that there is none.
  if (!syncParentFolder(path)) {
    failure = errno ? errno : EIO;
    ::unlink(path.c_str());
    error = NSError::fromErrno(failure, "Cannot note the move of the recording in", folder);
    return std::nullopt;
  }
  return PlacementRecord(std::move(fd), path, recording, destination);
}

std::optional<PlacementRecord> PlacementRecord::take(const std::string& path, NSErrorRef& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // `error` stays untouched here, so a caller can tell a record that is gone or busy from one that
  // is malformed.
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // Removed by whoever held it before: its move is done.
  struct stat opened {}, named {};
  // The lock belongs to the open file, not to its name: between open and flock the holder may have
  // unlinked it. Then the path is gone or leads to another file, which the inode and device
  // numbers show.
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    return std::nullopt;
  }
  std::string text(kLargestRecord + 1, '\0');
  ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  const size_t first = text.find('\0');
  const size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
  // Two non-empty strings, each closed by a NUL, and nothing after them. For a, NUL, b, NUL: first
  // is 1, second is 3 and the size is 4, so it passes. An empty or unreadable file has no NUL and
  // is refused.
  if (second == std::string::npos || second + 1 != text.size() || first == 0 || second == first + 1) {
    error = NSError::make(NSPOSIXErrorDomain, EINVAL, "'" + path + "' is not a note of a move");
    return std::nullopt;
  }
  return PlacementRecord(std::move(fd), path, text.substr(0, first), text.substr(first + 1, second - first - 1));
}

std::vector<std::string> PlacementRecord::recordsIn(const std::string& folder) { return filesIn(folder, false); }

std::vector<std::string> PlacementRecord::unfinishedWritesIn(const std::string& folder) {
  return filesIn(folder, true);
}

void PlacementRecord::remove() const {
  ::unlink(_path.c_str());
  // Without the sync, a crash could bring the removed name back, and a recovery would take up a
  // finished move.
  syncParentFolder(_path);
}
