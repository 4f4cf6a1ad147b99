/*
 * Keeps registrations in a list under _mutex and delivers a post to the matching ones in the order
 * they were added. Equal registrations are not merged, so adding one twice runs its action twice
 * per post.
 */
#include "platform/foundation/NSNotificationCenter.h"

#include <algorithm>

void NSNotificationCenter::addObserver(NSObject* observer, Action action, const std::string& name,
                                       const void* object) {
  std::lock_guard<std::mutex> guard(_mutex);
  _registrations.push_back({observer, name, object, std::make_shared<Action>(std::move(action))});
}

void NSNotificationCenter::removeObserver(NSObject* observer) {
  std::lock_guard<std::mutex> guard(_mutex);
  std::erase_if(_registrations, [&](const Registration& r) { return r.observer == observer; });
}

void NSNotificationCenter::removeObserver(NSObject* observer, const std::string& name) {
  std::lock_guard<std::mutex> guard(_mutex);
  std::erase_if(_registrations, [&](const Registration& r) { return r.observer == observer && r.name == name; });
}

void NSNotificationCenter::postNotificationName(const std::string& name, const void* object,
                                               const void* userInfo) {
  // Observers run outside the lock, so that they may use the center.
  std::vector<std::shared_ptr<Action>> matching;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    for (const Registration& r : _registrations) {
      // A registration for one object is skipped when the post comes from another object or from
      // null.
      if (r.name == name && (r.object == nullptr || r.object == object)) matching.push_back(r.action);
    }
  }
  NSNotification notification{name, object, userInfo};
  // The shared pointers keep these actions alive if an observer is removed meanwhile; such an
  // action still runs for this post.
  for (const auto& action : matching) (*action)(notification);
}
