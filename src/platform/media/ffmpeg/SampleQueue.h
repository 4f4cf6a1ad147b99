#pragma once
// A bounded queue between the sample threads and one encoder thread. push
// never waits: it refuses when the queue is full or closed, which is how a
// real-time input tells its caller to drop. Its capacity is in the units
// that `weigh` gives each sample (one each unless told: a number of
// samples; an audio track weighs its blocks by their length in time, so that
// small blocks from a low-latency source are not refused early); the
// sample that fills it is still taken.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/media/CMSampleBuffer.h"

class SampleQueue {
 public:
  using Weigh = std::function<int64_t(const CMSampleBuffer& sample)>;

  explicit SampleQueue(int64_t capacity, Weigh weigh = {}) : _capacity(capacity), _weigh(std::move(weigh)) {}

  bool hasRoom() {
    std::lock_guard<std::mutex> guard(_mutex);
    return !_closed && _weight < _capacity;
  }
  bool push(const CMSampleBufferRef& sample) {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      if (_closed || _weight >= _capacity) return false;
      _items.push_back(sample);
      _weight += weightOf(*sample);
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
    _weight -= weightOf(*sample);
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
  int64_t weightOf(const CMSampleBuffer& sample) const { return _weigh ? _weigh(sample) : 1; }

  const int64_t _capacity;
  const Weigh _weigh;
  std::mutex _mutex;
  std::condition_variable _ready;
  std::condition_variable _drained;
  std::deque<CMSampleBufferRef> _items;  // guarded by _mutex
  int64_t _weight = 0;                   // guarded by _mutex: of the queued samples
  bool _closed = false;                  // guarded by _mutex
  bool _inHand = false;                  // guarded by _mutex: the consumer holds a popped sample
};
