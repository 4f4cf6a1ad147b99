#pragma once
#include <mutex>
#include <set>

#include "platform/foundation/NSFileManager.h"

// The real file manager over POSIX calls. The container root is
// ${XDG_DATA_HOME:-$HOME/.local/share}/app-groups/<group id>. A container is
// the user's alone: one that belongs to another user, or that is open to
// others and cannot be made private (mode 0700), is refused, with one
// warning that names it.
class PosixFileManager : public NSFileManager {
 public:
  bool fileExistsAtPath(const std::string& path, bool* isDirectory) override;
  bool itemExistsAtPath(const std::string& path) override;
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                             NSErrorRef& error) override;
  bool moveItemAtPath(const std::string& path, const std::string& toPath, NSErrorRef& error) override;
  bool removeItemAtPath(const std::string& path, NSErrorRef* error) override;
  std::optional<std::string> containerURLForSecurityApplicationGroupIdentifier(
      const std::string& groupIdentifier) override;

 private:
  void refuseContainer(const std::string& container, const std::string& why);

  std::mutex _mutex;
  std::set<std::string> _refused;  // guarded by _mutex: containers already warned of
};
