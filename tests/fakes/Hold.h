#pragma once
// A hold switch for reproducing races: a fake calls arrive() at the racy
// point, and while the hold is armed every thread that arrives waits there
// until the test releases it. The test learns who arrived, so it can make the
// other side of the race happen at exactly that moment.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Hold {
 public:
  void arm() {
    std::lock_guard<std::mutex> guard(_mutex);
    _armed = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      _armed = false;
    }
    _changed.notify_all();
  }
  // At the racy point; waits while armed.
  void arrive() {
    std::unique_lock<std::mutex> lock(_mutex);
    ++_arrivals;
    _changed.notify_all();
    _changed.wait(lock, [this] { return !_armed; });
  }
  // True once `count` threads have arrived; false when `patience` ran out
  // first. A test that expects nobody (more) to arrive waits its patience out.
  bool waitForArrivals(int count, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, patience, [&] { return _arrivals >= count; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _armed = false;  // guarded by _mutex
  int _arrivals = 0;    // guarded by _mutex
};

// Polls `condition` until it holds or `patience` runs out.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
