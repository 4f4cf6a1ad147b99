#pragma once
// The process's in-process notification center. Observers run synchronously
// on the posting thread. add, remove and post are safe from any thread; an
// observer may post, add or remove from inside its callback.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NSObject;

struct NSNotification {
  std::string name;
  const void* object = nullptr;     // the sender, or null
  const void* userInfo = nullptr;   // custom data, or null
};

class NSNotificationCenter {
 public:
  static NSNotificationCenter& defaultCenter();

  using Action = std::function<void(const NSNotification&)>;
  // Runs `action` for every post of `name` from any object (a null `object`)
  // or only from `object`.
  void addObserver(NSObject* observer, Action action, const std::string& name, const void* object);
  // Removes every registration of `observer`, or only those for `name`.
  void removeObserver(NSObject* observer);
  void removeObserver(NSObject* observer, const std::string& name);
  void postNotificationName(const std::string& name, const void* object, const void* userInfo);

 private:
  struct Registration {
    NSObject* observer;
    std::string name;
    const void* object;
    std::shared_ptr<Action> action;
  };
  std::mutex _mutex;
  std::vector<Registration> _registrations;  // guarded by _mutex
};
