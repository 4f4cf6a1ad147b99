/*
 * Holds a reference to a target and passes each call on with its arguments, result and error slot
 * untouched. Calls the target makes on itself do not come back through the wrapper, so an override
 * sees only calls made on the wrapper.
 */
#pragma once
// A file manager that forwards every call to another: a wrapper derives from
// it and overrides only what it observes or changes.

#include "platform/foundation/NSFileManager.h"

class NSFileManagerWrapper : public NSFileManager {
 public:
  explicit NSFileManagerWrapper(NSFileManager& target) : _target(target) {}
  NSFileManager& target() const { return _target; }

  // This hides the base's one-argument overload: call that through an NSFileManager reference, and
  // it arrives here with a null isDirectory.
  bool fileExistsAtPath(const std::string& path, bool* isDirectory) override {
    return _target.fileExistsAtPath(path, isDirectory);
  }
  bool itemExistsAtPath(const std::string& path) override { return _target.itemExistsAtPath(path); }
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, NSErrorRef& error) override {
    return _target.createDirectoryAtPath(path, withIntermediateDirectories, error);
  }
  bool moveItemAtPath(const std::string& path, const std::string& toPath, NSErrorRef& error) override {
    return _target.moveItemAtPath(path, toPath, error);
  }
  bool removeItemAtPath(const std::string& path, NSErrorRef* error) override {
    return _target.removeItemAtPath(path, error);
  }
  std::optional<std::string> containerURLForSecurityApplicationGroupIdentifier(
      const std::string& groupIdentifier) override {
    return _target.containerURLForSecurityApplicationGroupIdentifier(groupIdentifier);
  }

 private:
  // Not owned: the target must outlive the wrapper.
  NSFileManager& _target;
};
