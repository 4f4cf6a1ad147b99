/*
 * Keeps a media time as a whole-number fraction with flags that say whether the fraction means
 * anything, and turns it into seconds by testing those flags before dividing.
 */
#pragma once
// A media time: value / timescale seconds.

#include <cmath>
#include <cstdint>
#include <limits>

enum CMTimeFlags : uint32_t {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
};

// A default-made time has no flags set, so it counts as invalid, the same as kCMTimeInvalid.
struct CMTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;
};

inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
inline constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};

inline CMTime CMTimeMake(int64_t value, int32_t timescale) { return {value, timescale, kCMTimeFlags_Valid, 0}; }

inline bool CMTimeIsValid(CMTime time) { return (time.flags & kCMTimeFlags_Valid) != 0; }

// Seconds as a double; NaN for an invalid or indefinite time, +-infinity for
// the infinities.
inline double CMTimeGetSeconds(CMTime time) {
  if (!CMTimeIsValid(time) || (time.flags & kCMTimeFlags_Indefinite)) return std::numeric_limits<double>::quiet_NaN();
  if (time.flags & kCMTimeFlags_PositiveInfinity) return std::numeric_limits<double>::infinity();
  if (time.flags & kCMTimeFlags_NegativeInfinity) return -std::numeric_limits<double>::infinity();
  // CMTimeMake marks a time valid whatever its timescale, so a zero one can get here; dividing
  // would turn 5/0 into an infinity that no flag asked for.
  if (time.timescale == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}
