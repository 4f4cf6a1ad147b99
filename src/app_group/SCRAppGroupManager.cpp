/*
 * Looks up the app group's store and container path on demand and caches them with a
 * double-checked fill: a lock-free atomic read first, then a second check under the mutex before
 * the platform is asked. The owner members keep the objects alive, while the atomics publish raw
 * pointers to them. A pointer handed out is therefore good only until the owners are reset.
 */
#include "app_group/SCRAppGroupManager.h"

#include "app_group/SCRAppGroupKeys.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/Platform.h"

SCRAppGroupManager& SCRAppGroupManager::instance() {
  static SCRAppGroupManager* manager = new SCRAppGroupManager();  // never destroyed: used until exit
  return *manager;
}

NSUserDefaults* SCRAppGroupManager::groupUserDefault() {
  if (NSUserDefaults* store = _groupUserDefault.load(std::memory_order_acquire)) return store;
  std::lock_guard<std::mutex> guard(_fillMutex);
  if (!_groupUserDefaultOwner) {
    _groupUserDefaultOwner = platform::userDefaultsProvider().initWithSuiteName(kSCRAppGroupIdentifier);
    // Release pairs with the acquire load above, so a thread that sees the pointer also sees the
    // finished object.
    _groupUserDefault.store(_groupUserDefaultOwner.get(), std::memory_order_release);
  }
  return _groupUserDefaultOwner.get();
}

std::optional<std::string> SCRAppGroupManager::groupDirPath() {
  if (const std::string* path = _groupDirPath.load(std::memory_order_acquire)) return *path;
  std::lock_guard<std::mutex> guard(_fillMutex);
  if (!_groupDirPathOwner) {
    auto found = NSFileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier(
        kSCRAppGroupIdentifier);
    if (!found) return std::nullopt;
    _groupDirPathOwner = std::make_unique<const std::string>(*found);
    _groupDirPath.store(_groupDirPathOwner.get(), std::memory_order_release);
  }
  return *_groupDirPathOwner;
}

void SCRAppGroupManager::resetForTesting() {
  std::lock_guard<std::mutex> guard(_fillMutex);
  // The published pointers are cleared before their owners let go, and the store is flushed while
  // still held.
  _groupUserDefault.store(nullptr);
  _groupDirPath.store(nullptr);
  if (_groupUserDefaultOwner) _groupUserDefaultOwner->flush();
  _groupUserDefaultOwner.reset();
  _groupDirPathOwner.reset();
}
