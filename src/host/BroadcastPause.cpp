/*
 * Adds up the length of each finished pause and takes that sum off later sample times.
 */
#include "host/BroadcastPause.h"

#include "capture/HostClock.h"

bool BroadcastPause::pause(int64_t nowNanoseconds) {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_paused) return false;
  _paused = true;
  _pausedAt = nowNanoseconds;
  _everPaused.store(true, std::memory_order_release);
  return true;
}

bool BroadcastPause::resume(int64_t nowNanoseconds) {
  std::lock_guard<std::mutex> guard(_mutex);
  if (!_paused) return false;
  _paused = false;
  _leftOut += nowNanoseconds - _pausedAt;
  _resumedAt = nowNanoseconds;
  return true;
}

bool BroadcastPause::paused() const {
  std::lock_guard<std::mutex> guard(_mutex);
  return _paused;
}

// With a pause from 5 s to 8 s, `_leftOut` is 3 s: a sample taken at 7 s is dropped, one at 9 s is
// delivered at 6 s.
std::optional<CMTime> BroadcastPause::retime(CMTime time) const {
  if (!_everPaused.load(std::memory_order_acquire)) return time;
  int64_t at = HostClock::nanosecondsOf(time);
  std::lock_guard<std::mutex> guard(_mutex);
  if (_paused || at < _resumedAt) return std::nullopt;
  if (_leftOut == 0) return time;
  return HostClock::timeFromNanoseconds(at - _leftOut);
}
