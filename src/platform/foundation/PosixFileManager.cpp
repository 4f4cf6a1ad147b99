/*
 * Carries out file operations over POSIX calls and std::filesystem, and reports failure through
 * the caller's error slot or, for the container lookup, as an absent value. A move tries a single
 * rename and falls back to a copy when the two places lie on different file systems; neither way
 * replaces what stands at the destination. The container lookup creates the group's folder, then
 * checks its owner and mode before giving out its path. The set of refused containers is the one
 * state kept between calls.
 */
#include "platform/foundation/PosixFileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/foundation/FileSync.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NSUUID.h"

namespace {

// Copies `from` into a new file `to`, synced; used when a move crosses file
// systems. On failure the partial copy is removed.
int copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int err = copyToNewFile(in, to);
  ::close(in);
  return err;
}

}  // namespace

bool PosixFileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
  // Written on success alone, so a caller that reads it after a false result sees its own initial
  // value.
  if (isDirectory) *isDirectory = S_ISDIR(info.st_mode);
  return true;
}

bool PosixFileManager::itemExistsAtPath(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

bool PosixFileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                             NSErrorRef& error) {
  if (path.empty()) {
    error = NSError::fromErrno(ENOENT, "Cannot create the folder", path);
    return false;
  }
  std::error_code code;
  if (withIntermediateDirectories) {
    std::filesystem::create_directories(path, code);
  } else if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    code = std::error_code(errno, std::generic_category());
  }
  bool isDirectory = false;
  // EEXIST from mkdir was let through, so this check tells an existing folder from an existing
  // file: with a regular file at `path`, `code` is still clear here and becomes ENOTDIR.
  if (!code && !(fileExistsAtPath(path, &isDirectory) && isDirectory)) {
    code = std::make_error_code(std::errc::not_a_directory);
  }
  if (code) {
    error = NSError::fromErrno(code.value(), "Cannot create the folder", path);
    return false;
  }
  return true;
}

bool PosixFileManager::moveItemAtPath(const std::string& path, const std::string& toPath, NSErrorRef& error) {
  // Both folders are synced after a move, so that the recording is durable
  // under its new name before anyone is told it is there.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, toPath.c_str(), RENAME_NOREPLACE) == 0) {
    syncParentFolder(toPath);
    syncParentFolder(path);
    return true;
  }
  int err = errno;
  if (err == EXDEV) {
    // Across file systems: copy beside the destination, then a no-replace
    // rename, so the destination appears whole or not at all.
    std::string staging = toPath + "." + NSUUIDString() + ".partial";
    // The staging name lies in the folder of `toPath`, which keeps the second rename within one
    // file system.
    err = copyFile(path, staging);
    if (!err) {
      // The source is unlinked after this rename succeeds, so a failure up to here leaves it in
      // place.
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, toPath.c_str(), RENAME_NOREPLACE) == 0) {
        ::unlink(path.c_str());
        syncParentFolder(toPath);
        syncParentFolder(path);
        return true;
      }
      // Saved before the unlink below, which may overwrite errno.
      err = errno;
      ::unlink(staging.c_str());
    }
  }
  // fromErrno quotes the path it is given, so moving a to b reads: Cannot move 'a' to 'b': File
  // exists.
  error = NSError::fromErrno(err, "Cannot move '" + path + "' to", toPath);
  return false;
}

bool PosixFileManager::removeItemAtPath(const std::string& path, NSErrorRef* error) {
  std::error_code code;
  // symlink_status looks at a link itself, so a link that points nowhere can still be removed.
  bool existed = !path.empty() && std::filesystem::symlink_status(path, code).type() !=
                                      std::filesystem::file_type::not_found;
  if (existed) std::filesystem::remove_all(path, code);
  // An empty path reaches this point with `code` clear; removing what is not there counts as a
  // failure.
  if (!existed && !code) code = std::make_error_code(std::errc::no_such_file_or_directory);
  if (code) {
    if (error) *error = NSError::fromErrno(code.value(), "Cannot remove", path);
    return false;
  }
  return true;
}

std::optional<std::string> PosixFileManager::containerURLForSecurityApplicationGroupIdentifier(
    const std::string& groupIdentifier) {
  std::string root;
  // A variable that is set but empty counts as unset. With HOME=/home/u alone, group g gets
  // /home/u/.local/share/app-groups/g.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    root = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = std::string(home) + "/.local/share";
  } else {
    return std::nullopt;
  }
  std::string container = root + "/app-groups/" + groupIdentifier;
  std::error_code code;
  std::filesystem::create_directories(container, code);
  struct stat info {};
  if (code || ::stat(container.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  if (info.st_uid != ::geteuid()) {
    refuseContainer(container, "belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    return std::nullopt;
  }
  // The mask picks the group and other bits: 0755 leaves 055 and needs the chmod, while 0700
  // leaves 0 and skips it.
  if ((info.st_mode & 077) != 0 && ::chmod(container.c_str(), 0700) != 0) {
    refuseContainer(container, "is open to other users and cannot be made private: " + std::string(std::strerror(errno)));
    return std::nullopt;
  }
  // The owner's own bits can still be too few: 0500 passes the mask above, yet gives an ordinary
  // user no write access.
  if (::access(container.c_str(), R_OK | W_OK | X_OK) != 0) return std::nullopt;
  return container;
}

void PosixFileManager::refuseContainer(const std::string& container, const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // insert tells whether the name is new, so later refusals of the same container stay silent,
    // whatever their reason.
    if (!_refused.insert(container).second) return;
  }
  logWarning("the app group container '" + container + "' " + why + "; it is not used");
}

std::string stringByAppendingPathComponent(const std::string& path, const std::string& component) {
  if (path.empty()) return component;
  if (path.back() == '/') return path + component;
  return path + "/" + component;
}

std::string stringByAppendingPathExtension(const std::string& path, const std::string& extension) {
  return path + "." + extension;
}

std::string lastPathComponent(const std::string& path) {
  // "a/b" gives "b", "b" gives itself, and "a/" gives an empty string.
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
