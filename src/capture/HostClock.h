#pragma once
// The host's monotonic clock, on which every source stamps its samples, so
// that video and audio agree.

#include <chrono>
#include <cstdint>

#include "platform/media/CMTime.h"

namespace HostClock {
inline constexpr int32_t kTimeScale = 1'000'000'000;

inline int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline CMTime timeFromNanoseconds(int64_t nanoseconds) { return CMTimeMake(nanoseconds, kTimeScale); }
// A time in nanoseconds of the host's clock; one of another scale brought to it.
inline int64_t nanosecondsOf(CMTime time) {
  if (time.timescale == kTimeScale || time.timescale <= 0) return time.value;
  return static_cast<int64_t>(static_cast<__int128>(time.value) * kTimeScale / time.timescale);
}
inline std::chrono::steady_clock::time_point timePoint(int64_t nanoseconds) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
}
}  // namespace HostClock
