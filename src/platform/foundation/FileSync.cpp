#include "platform/foundation/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

bool syncOpened(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

bool syncFile(const std::string& path) { return syncOpened(path, O_RDONLY); }

bool syncParentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return syncOpened(folder, O_RDONLY | O_DIRECTORY);
}
