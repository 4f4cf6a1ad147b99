#pragma once
// Sends a file to the disk about once a second on a thread of its own, so
// that a power cut loses at most a couple of seconds of it, and no writer
// waits for a busy disk (a sync can take a second while another program
// writes) or holds its frames meanwhile.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/foundation/FileLock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StartThread.h"

class PeriodicSync {
 public:
  static constexpr std::chrono::steady_clock::duration kInterval = std::chrono::seconds(1);

  // Starts syncing the file `lock` holds, each time `due()` says so; both
  // must outlive the object.
  // Where the system refuses a thread, warns that the file reaches the disk
  // only when it is finished.
  PeriodicSync(const FileLock& lock, std::function<bool()> due) : _lock(lock), _due(std::move(due)) {
    NSErrorRef refused;
    if (!startThread(_thread, "that syncs the recording", [this] { run(); }, refused)) {
      logWarning(describe(refused) + "; the recording reaches the disk only when it is finished");
    }
  }
  // Stops and joins the thread; a sync under way completes first.
  ~PeriodicSync() {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      _closing = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
  }
  PeriodicSync(const PeriodicSync&) = delete;
  PeriodicSync& operator=(const PeriodicSync&) = delete;

 private:
  void run() {
    std::unique_lock<std::mutex> guard(_mutex);
    while (!_wake.wait_for(guard, kInterval, [this] { return _closing; })) {
      if (!_due()) continue;
      guard.unlock();
      _lock.sync();
      guard.lock();
    }
  }

  const FileLock& _lock;
  const std::function<bool()> _due;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _closing = false;  // guarded by _mutex
  std::thread _thread;
};
