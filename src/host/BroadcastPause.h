#pragma once
// A broadcast paused and resumed: while paused, no sample is delivered; once
// resumed, every sample's time is moved back by the time spent paused, the
// same for video and both audio tracks, so that the file has no gap and the
// sound stays with the picture.
//
// Threads: pause, resume and toggle on any thread; retime on the delivery
// threads.

#include <cstdint>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/media/CMTime.h"

class BroadcastPause {
 public:
  // Each gives true when it changed the state.
  bool pause(int64_t nowNanoseconds);
  bool resume(int64_t nowNanoseconds);
  bool paused() const;

  // The time a sample taken at `time` (on the host's clock) is delivered
  // at; absent while paused, and for a sample taken before the latest resume
  // (it belongs to the time left out).
  std::optional<CMTime> retime(CMTime time) const;

 private:
  // Set at the first pause: until then a sample's time passes through
  // without the lock, on every delivery thread.
  std::atomic<bool> _everPaused{false};
  mutable std::mutex _mutex;
  bool _paused = false;           // guarded by _mutex
  int64_t _pausedAt = 0;          // guarded by _mutex
  int64_t _resumedAt = INT64_MIN;  // guarded by _mutex
  int64_t _leftOut = 0;           // guarded by _mutex: nanoseconds paused in all
};
