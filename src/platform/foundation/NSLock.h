#pragma once
#include <mutex>

// A plain, non-recursive lock with the platform's lock/unlock names.
class NSLock {
 public:
  void lock() { _mutex.lock(); }
  void unlock() { _mutex.unlock(); }

 private:
  std::mutex _mutex;
};
