#pragma once
// The process's main queue: tasks queued from any thread run, in order, on
// the thread that drains the queue (scr-broadcast's main thread).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class MainQueue {
 public:
  static MainQueue& main();

  void async(std::function<void()> task);
  // Runs queued tasks on the calling thread until `done` is true, waking at
  // least every `poll` to test it.
  void runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  // Wakes a thread inside runUntil so that it tests `done` at once.
  void wake();

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::function<void()>> _tasks;  // guarded by _mutex
};
