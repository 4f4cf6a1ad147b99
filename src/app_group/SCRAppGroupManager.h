#pragma once
// The one object per process through which the extension reaches the app
// group's shared store and container. Both are looked up on first use and
// kept; an absent result is not kept, so the next use asks again.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSUserDefaults.h"

class SCRAppGroupManager : public NSObject {
 public:
  // Created once, safely from any thread; lives until the process ends.
  static SCRAppGroupManager& instance();

  // The shared store, or null when the platform gives none. Any thread; once
  // filled, a call only reads.
  NSUserDefaults* groupUserDefault();
  // The group container's path, or absent.
  std::optional<std::string> groupDirPath();

  // Forgets both cached values, so that a test's platform is asked afresh.
  // Only while no other thread uses the manager.
  void resetForTesting();

 private:
  std::mutex _fillMutex;  // serialises fills; reads take no lock
  std::shared_ptr<NSUserDefaults> _groupUserDefaultOwner;   // guarded by _fillMutex
  std::unique_ptr<const std::string> _groupDirPathOwner;     // guarded by _fillMutex
  std::atomic<NSUserDefaults*> _groupUserDefault{nullptr};  // published after the fill
  std::atomic<const std::string*> _groupDirPath{nullptr};   // published after the fill
};
