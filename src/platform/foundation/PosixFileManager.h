/*
 * Declares the file manager that works on the real file system. It keeps no state, so each answer
 * describes the disk at the time of the call, and another process may change it before the next
 * one.
 */
#pragma once
#include "platform/foundation/NSFileManager.h"

// The real file manager over POSIX calls. The container root is
// ${XDG_DATA_HOME:-$HOME/.local/share}/app-groups/<group id>.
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
};
