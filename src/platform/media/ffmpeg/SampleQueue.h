#pragma once
// A bounded queue between the sample threads and one encoder thread. push
// never waits: it refuses when the queue is full or closed, which is how a
// real-time input tells its caller to drop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/media/CMSampleBuffer.h"

class SampleQueue {
 public:
  explicit SampleQueue(size_t capacity) : _capacity(capacity) {}

  bool hasRoom() {
    std::lock_guard<std::mutex> guard(_mutex);
    return !_closed && _items.size() < _capacity;
  }
  bool push(const CMSampleBufferRef& sample) {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      if (_closed || _items.size() >= _capacity) return false;
      _items.push_back(sample);
    }
    _ready.notify_one();
    return true;
  }
  // No more pushes; pop drains what is queued, then gives nothing.
  void close() {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      _closed = true;
    }
    _ready.notify_all();
  }
  // Waits for the next sample; absent once closed and empty. The one
  // consumer calls it again once it is done with the sample before.
  std::optional<CMSampleBufferRef> pop() {
    std::unique_lock<std::mutex> lock(_mutex);
    if (_inHand) {
      _inHand = false;
      _drained.notify_all();
    }
    _ready.wait(lock, [this] { return _closed || !_items.empty(); });
    if (_items.empty()) return std::nullopt;
    CMSampleBufferRef sample = std::move(_items.front());
    _items.pop_front();
    _inHand = true;
    return sample;
  }
  // Waits until every sample pushed so far has been popped and its consumer
  // is done with it; false when `deadline` came first.
  bool waitUntilDrained(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _drained.wait_until(lock, deadline, [this] { return _items.empty() && !_inHand; });
  }

 private:
  const size_t _capacity;
  std::mutex _mutex;
  std::condition_variable _ready;
  std::condition_variable _drained;
  std::deque<CMSampleBufferRef> _items;  // guarded by _mutex
  bool _closed = false;                  // guarded by _mutex
  bool _inHand = false;                  // guarded by _mutex: the consumer holds a popped sample
};
