#include "capture/sound/SoundClock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// A source's clock is never this far off; readings that say so disagree.
constexpr double kMostPaceError = 0.02;

}  // namespace

SoundClock::SoundClock(int framesPerSecond, double bandwidthHertz)
    : _rate(framesPerSecond), _omega(2 * M_PI * bandwidthHertz), _nanosecondsPerFrame(1e9 / framesPerSecond) {}

void SoundClock::startAt(int64_t position, int64_t taken) {
  _started = true;
  _position = position;
  _time = static_cast<double>(taken);
  _agreedFirst.reset();
  _agreedLast.reset();
  _unsettledSince.reset();
  _disagreeingSince.reset();
}

SoundClock::Reading SoundClock::settle(int64_t position, std::optional<int64_t> taken, int64_t arrived, int64_t frames) {
  if (!_unsettledSince) _unsettledSince = arrived;
  if (!_firstArrival) _firstArrival = arrived;
  const bool young = arrived - *_firstArrival < kYoungNanoseconds;
  if (taken && !young && possible(*taken, arrived) && arrived - *taken <= kMostSettlingLatency) {
    // Agrees with the readings before when the time between them is what
    // the frames between them take, within what a source's pace may be off.
    bool agrees = false;
    if (_agreedLast) {
      const int64_t frames = position - _agreedLast->position;
      const double expected = static_cast<double>(nanosecondsOf(frames));
      agrees = std::fabs(static_cast<double>(*taken - _agreedLast->taken) - expected) <=
               std::max(kMostPaceError * expected, 2e6);
    }
    if (!agrees) _agreedFirst = Agreed{position, *taken};
    _agreedLast = Agreed{position, *taken};
    if (nanosecondsOf(_agreedLast->position - _agreedFirst->position) >= kSettleNanoseconds) {
      startAt(position, *taken);
      return Reading::Started;
    }
  }
  if (arrived - *_unsettledSince >= kMostUnsettled) {
    // Never in agreement: the piece was taken as it came.
    startAt(position, arrived - nanosecondsOf(frames));
    return Reading::Started;
  }
  return Reading::Unsettled;
}

SoundClock::Reading SoundClock::observe(int64_t position, std::optional<int64_t> taken, int64_t arrived, int64_t frames) {
  // How long the stream stood still before this piece: the time since the
  // last piece arrived beyond what that piece held.
  const int64_t stood = _anyPiece ? (arrived - _lastArrived) - nanosecondsOf(position - _lastPosition) : 0;
  _anyPiece = true;
  _lastPosition = position;
  _lastArrived = arrived;
  if (!_started) return settle(position, taken, arrived, frames);
  if (!taken || !possible(*taken, arrived)) return Reading::Ignored;

  const double nominal = 1e9 / _rate;
  const int64_t since = position - _position;
  const double expected = _time + static_cast<double>(since) * _nanosecondsPerFrame;
  const double error = static_cast<double>(*taken) - expected;
  if (std::fabs(error) > kFollowNanoseconds) {
    if (error > kGapNanoseconds && stood > kGapNanoseconds) {
      // Afresh where the reading says; the pace learned so far still holds.
      _position = position;
      _time = static_cast<double>(*taken);
      _disagreeingSince.reset();
      return Reading::Gap;
    }
    if (!_disagreeingSince) _disagreeingSince = position;
    if (nanosecondsOf(position - *_disagreeingSince) >= kMostDisagreement) {
      _started = false;
      _disagreeingSince.reset();
      return settle(position, taken, arrived, frames);
    }
    return Reading::Ignored;
  }
  _disagreeingSince.reset();
  // A second-order loop whose gains follow the stretch since the last
  // reading, so that it keeps its bandwidth however often it is read.
  const double step = std::min(_omega * static_cast<double>(since) / _rate, 0.5);
  _time = expected + std::sqrt(2.0) * step * error;
  if (since > 0) {
    _nanosecondsPerFrame += step * step * error / static_cast<double>(since);
    _nanosecondsPerFrame = std::clamp(_nanosecondsPerFrame, nominal * (1 - kMostPaceError), nominal * (1 + kMostPaceError));
  }
  _position = position;
  return Reading::Followed;
}

int64_t SoundClock::timeAt(int64_t position) const {
  return std::llround(_time + static_cast<double>(position - _position) * _nanosecondsPerFrame);
}
