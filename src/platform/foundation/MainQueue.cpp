/*
 * Runs tasks queued from other threads, in order, on the thread that calls runUntil, until done()
 * answers true with the queue drained.
 */
#include "platform/foundation/MainQueue.h"

MainQueue& MainQueue::main() {
  static MainQueue queue;
  return queue;
}

void MainQueue::async(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _tasks.push_back(std::move(task));
  }
  _changed.notify_all();
}

void MainQueue::wake() {
  { std::lock_guard<std::mutex> guard(_mutex); }
  _changed.notify_all();
}

void MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds poll) {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    while (!_tasks.empty()) {
      auto task = std::move(_tasks.front());
      _tasks.pop_front();
      // Unlocked while the task runs, so that it may call async() itself.
      lock.unlock();
      task();
      lock.lock();
    }
    lock.unlock();
    if (done()) return;
    lock.lock();
    // A wake between done() and this wait goes unseen, so poll bounds the delay.
    if (_tasks.empty()) _changed.wait_for(lock, poll);
  }
}
