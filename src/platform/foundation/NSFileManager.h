#pragma once
// File operations with the platform's semantics: failure is reported through
// an error out-parameter (the caller's slot, empty on entry) or a null slot
// pointer where the caller does not want it.

#include <optional>
#include <string>

#include "platform/foundation/NSError.h"

class NSFileManager {
 public:
  virtual ~NSFileManager() = default;

  static NSFileManager& defaultManager();

  // True for a file or a folder; `isDirectory` tells which.
  virtual bool fileExistsAtPath(const std::string& path, bool* isDirectory) = 0;
  bool fileExistsAtPath(const std::string& path) { return fileExistsAtPath(path, nullptr); }
  // True when anything at all stands at `path`, a link included, even one
  // that points nowhere (fileExistsAtPath follows links).
  virtual bool itemExistsAtPath(const std::string& path) = 0;

  // Creates the folder (and, when asked, every missing parent). An existing
  // folder is success; an existing file is an error.
  virtual bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                     NSErrorRef& error) = 0;

  // Fails, leaving both places as they were, when anything stands at `toPath`.
  virtual bool moveItemAtPath(const std::string& path, const std::string& toPath,
                              NSErrorRef& error) = 0;

  // Removes a file, or a folder with its contents. `error` may be null.
  virtual bool removeItemAtPath(const std::string& path, NSErrorRef* error) = 0;

  // The app group's shared folder, created (mode 0700) on lookup; absent when
  // it cannot be made, or is not the user's alone.
  virtual std::optional<std::string> containerURLForSecurityApplicationGroupIdentifier(
      const std::string& groupIdentifier) = 0;
};

// Joins with a single separator, like stringByAppendingPathComponent:.
std::string stringByAppendingPathComponent(const std::string& path, const std::string& component);
// Adds a dot and the extension, like stringByAppendingPathExtension:.
std::string stringByAppendingPathExtension(const std::string& path, const std::string& extension);
// The part after the last separator.
std::string lastPathComponent(const std::string& path);
