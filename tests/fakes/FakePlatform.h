/*
 * Runs the recorder's core against a temporary folder, a clock that stands still and in-memory
 * services. The fixture owns one fake per service and installs each through a scoped override, so
 * code that looks up a service during the test reaches the fixture's object. A test sets switches
 * on the fakes, runs the core, then reads what they logged. Nothing arrives from outside by
 * itself: Darwin notifications are logged when posted and reach observers only through deliver.
 * The shared app group manager outlives a single test, so it is reset at both ends.
 */
#pragma once
// Fakes for the platform services the recorder's core uses, and a fixture
// that puts them all in place for one test.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_group/SCRAppGroupManager.h"
#include "fakes/FakeAssetWriter.h"
#include "fakes/FakeUserDefaults.h"
#include "platform/uikit/UIScreen.h"
#include "platform/foundation/NSNotificationCenter.h"
#include "platform/foundation/Platform.h"
#include "platform/foundation/PosixFileManager.h"
#include "platform/foundation/SystemClock.h"
#include "platform/notify/CFNotificationCenter.h"
#include "platform/user_notifications/UNUserNotificationCenter.h"

// The real file system under a temporary container, with fault switches.
class FakeFileManager : public PosixFileManager {
 public:
  std::optional<std::string> container;  // absent: the lookup gives nothing
  int containerLookups = 0;
  std::string failCreatingFolderNamed;  // a folder whose creation fails
  bool failMove = false;

  std::optional<std::string> containerURLForSecurityApplicationGroupIdentifier(const std::string&) override {
    // Counted even when there is no container, so a test can tell a cached answer from a new
    // lookup. The folder is made again on each lookup, so it exists whenever a path is returned.
    ++containerLookups;
    if (container) std::filesystem::create_directories(*container);
    return container;
  }
  bool createDirectoryAtPath(const std::string& path, bool intermediates, NSErrorRef& error) override {
    // Only the last part of the requested path is compared. With the switch set to "b", a request
    // for "a/b" fails, while one for "a/b/c" goes on to the real file system. An empty switch
    // turns the fault off.
    if (!failCreatingFolderNamed.empty() && lastPathComponent(path) == failCreatingFolderNamed) {
      error = NSError::fromErrno(EACCES, "Cannot create the folder", path);
      return false;
    }
    return PosixFileManager::createDirectoryAtPath(path, intermediates, error);
  }
  bool moveItemAtPath(const std::string& from, const std::string& to, NSErrorRef& error) override {
    // The failure comes before the disk is touched, so the source file is still in place
    // afterwards.
    if (failMove) {
      error = NSError::fromErrno(EROFS, "Cannot move '" + from + "' to", to);
      return false;
    }
    return PosixFileManager::moveItemAtPath(from, to, error);
  }
};

class FakeClock : public SystemClock {
 public:
  // Time moves only when the test assigns a new value, so names and durations worked out from it
  // can be predicted exactly.
  double now = 1705312800.5;  // 2024-01-15 10:00:00.5 UTC
  double timeIntervalSince1970() override { return now; }
};

// Records posts; delivers to registrations only when the test says so.
class FakeDarwinCenter : public DarwinNotifyCenter {
 public:
  void postNotification(const std::string& name) override {
    std::lock_guard<std::mutex> guard(mutex);
    posts.push_back(name);
  }
  void addObserver(void* observer, CFNotificationCallback callback, const std::string& name) override {
    std::lock_guard<std::mutex> guard(mutex);
    // The observer and the name together form the key: registering the same pair again replaces
    // its callback, and one delivery calls it once.
    registrations[{observer, name}] = callback;
  }
  void removeObserver(const void* observer, const std::string& name) override {
    std::lock_guard<std::mutex> guard(mutex);
    registrations.erase({observer, name});
  }
  // As if another process posted `name`.
  void deliver(const std::string& name) {
    // Matches are copied under the lock and called after it is released, because a callback that
    // posts, adds or removes an observer takes the same mutex and would otherwise deadlock. An
    // observer removed by an earlier callback in the same round is therefore still called.
    std::vector<std::pair<void*, CFNotificationCallback>> matching;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (auto& [key, callback] : registrations)
        if (key.second == name) matching.emplace_back(const_cast<void*>(key.first), callback);
    }
    for (auto& [observer, callback] : matching) callback(this, observer, name.c_str(), nullptr, nullptr);
  }
  std::vector<std::string> postsSnapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return posts;
  }

  std::mutex mutex;
  std::vector<std::string> posts;  // guarded by mutex
  std::map<std::pair<const void*, std::string>, CFNotificationCallback> registrations;  // guarded by mutex
};

// Keeps requests; answers completions at once, on the caller's thread.
class FakeUserNotificationCenter : public UNUserNotificationCenter {
 public:
  bool refuse = false;
  std::vector<UNNotificationRequest> added;
  std::vector<std::vector<std::string>> removedIdentifiers;
  int removeAllCalls = 0;
  int calls = 0;

  void requestAuthorizationWithOptions(uint64_t options, std::function<void(bool, NSErrorRef)> completion) override {
    ++calls;
    requestedOptions = options;
    completion(!refuse, refuse ? NSError::make("test", 1, "refused") : nullptr);
  }
  void addNotificationRequest(const UNNotificationRequest& request, std::function<void(NSErrorRef)> completion) override {
    ++calls;
    // A refused request is kept too, so added tells what was asked for, not what was accepted. The
    // removal methods below only log their calls and leave this list as it is.
    added.push_back(request);
    completion(refuse ? NSError::make("test", 1, "no server") : nullptr);
  }
  void removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers) override {
    ++calls;
    removedIdentifiers.push_back(identifiers);
  }
  void removeAllPendingNotificationRequests() override {
    ++calls;
    ++removeAllCalls;
  }
  // There is nothing to wait for, since completions have already run by the time a request
  // returns.
  void waitForPendingNotificationRequests(double) override {}
  uint64_t requestedOptions = 0;
};

// Every platform service the core reaches, faked, for one test.
class PlatformFixture : public ::testing::Test {
 protected:
  PlatformFixture() {
    // The process id separates test programs running at the same time, and the counter separates
    // fixtures within one program: process 4242 gets scr-test-4242-0, then scr-test-4242-1.
    root = std::filesystem::temp_directory_path() /
           ("scr-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(root);
    files.container = (root / "container").string();
    // Members are built before this body runs, so the overrides are already in place when the
    // manager is reset.
    SCRAppGroupManager::instance().resetForTesting();
  }
  ~PlatformFixture() override {
    // This runs before the members are destroyed, so the reset still happens with the fakes
    // installed.
    SCRAppGroupManager::instance().resetForTesting();
    // With an error code, a failed clean-up is ignored instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  static int& counter() {
    static int value = 0;
    return value;
  }
  // Needs a container: a test that clears files.container must not call this or temporaryFolder,
  // as both dereference it unchecked.
  std::string recordingsFolder() const { return *files.container + "/record_screen"; }
  std::string temporaryFolder() const { return *files.container + "/tmp_record_screen"; }

  std::filesystem::path root;
  FakeFileManager files;
  FakeUserDefaultsProvider stores;
  FakeAssetWriterFactory writers;
  FakeClock clock;
  FakeDarwinCenter darwin;
  NSNotificationCenter notifications;
  FakeUserNotificationCenter notices;
  UIScreen screen;

 private:
  // The overrides must stay declared after the fakes. Members are destroyed in reverse order, so
  // each override ends while the fake it refers to still exists.
  platform::ScopedOverride<NSFileManager> _files{files};
  platform::ScopedOverride<NSUserDefaultsProvider> _stores{stores};
  platform::ScopedOverride<AVAssetWriterFactory> _writers{writers};
  platform::ScopedOverride<SystemClock> _clock{clock};
  platform::ScopedOverride<DarwinNotifyCenter> _darwin{darwin};
  platform::ScopedOverride<NSNotificationCenter> _notifications{notifications};
  platform::ScopedOverride<UNUserNotificationCenter> _notices{notices};
  platform::ScopedOverride<UIScreen> _screen{screen};
};
