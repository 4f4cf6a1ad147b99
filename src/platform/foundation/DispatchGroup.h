#pragma once
#include <condition_variable>
#include <mutex>

// Counts outstanding work: wait() returns once every enter() is matched by a
// leave(). Any thread may enter, leave or wait.
class DispatchGroup {
 public:
  void enter() {
    std::lock_guard<std::mutex> guard(_mutex);
    ++_outstanding;
  }
  void leave() {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_outstanding > 0 && --_outstanding == 0) _drained.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(_mutex);
    _drained.wait(lock, [this] { return _outstanding == 0; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _drained;
  long _outstanding = 0;  // guarded by _mutex
};
