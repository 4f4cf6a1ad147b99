/*
 * Turns the stream of delivered samples into throttled meter levels and warnings. saw() measures a
 * sample without the lock, then under _mutex raises that source's running peak and feeds the
 * guard; sample times, not a timer, decide when publish() runs. publish() empties the peaks into
 * the store and passes on the guard's words if they differ from the last ones. The destructor puts
 * the store back to silence.
 */
#include "host/RecordingWatch.h"

#include <algorithm>
#include <cmath>

#include "host/SampleMeasures.h"
#include "host_apps/HostContract.h"
#include "platform/foundation/NSUserDefaults.h"

namespace {

// Full scale is 0 and quieter is negative: a peak of 0.5 gives 20 * log10(0.5) = -6.02, so -6.
// Zero returns early because its logarithm is minus infinity, which lround cannot turn into a
// number.
int decibels(double peak) {
  if (peak <= 0) return kSilentLevel;
  return std::clamp(static_cast<int>(std::lround(20 * std::log10(peak))), kSilentLevel, 0);
}

int64_t nanosecondsOf(CMTime time) {
  const double seconds = CMTimeGetSeconds(time);
  return std::isfinite(seconds) ? static_cast<int64_t>(seconds * 1e9) : 0;
}

}  // namespace

RecordingWatch::RecordingWatch(NSUserDefaults* store, RecordingGuard::Watched watched,
                               std::function<void(const std::string&)> warned)
    : _store(store), _warned(std::move(warned)), _guard(watched) {
  // _written mirrors the store, so a source that stays silent causes no further writes.
  _written[0] = _written[1] = kSilentLevel;
  if (!_store) return;
  _store->setInteger(kSilentLevel, kAppSoundLevelKey);
  _store->setInteger(kSilentLevel, kMicSoundLevelKey);
  _store->setObject("", kRecordingWarningKey);
}

RecordingWatch::~RecordingWatch() {
  std::lock_guard<std::mutex> guard(_mutex);
  for (int which = 0; which < 2; ++which) writeLevel(which, 0);
  if (_store && !_warning.empty()) _store->setObject("", kRecordingWarningKey);
}

void RecordingWatch::saw(const CMSampleBuffer& sample, RPSampleBufferType type) {
  const int64_t at = nanosecondsOf(sample.presentationTimeStamp());
  // Measured before the lock, so that the sound threads never wait for a
  // frame's look; a frame is looked at only until the picture settled, and
  // the rest of the recording costs nothing.
  const AudioBlock* block = sample.audioBlock();
  const double peak = block ? peakOf(*block) : 0;
  std::optional<RecordingGuard::Look> look;
  if (const CVPixelBuffer* frame = sample.imageBuffer(); frame && !_pictureSettled.load(std::memory_order_relaxed)) {
    look = lookOf(*frame);
  }
  std::lock_guard<std::mutex> guard(_mutex);
  if (block) {
    const int which = type == RPSampleBufferTypeAudioMic ? 1 : 0;
    _peaks[which] = std::max(_peaks[which], peak);
    // Another thread may have settled the picture between the unlocked check and the lock, hence
    // the second check; later frames only move the guard's time on.
    _guard.sound(which ? RecordingGuard::Sound::Mic : RecordingGuard::Sound::App, at, peak);
  } else if (look && !_guard.pictureSettled()) {
    _guard.picture(at, *look);
    if (_guard.pictureSettled()) _pictureSettled.store(true, std::memory_order_relaxed);
  } else {
    _guard.timePassed(at);
  }
  if (!_began) {
    _began = true;
    _nextWrite = at + kEveryNanoseconds;
  }
  if (at >= _nextWrite) publish(at);
}

void RecordingWatch::publish(int64_t at) {
  // Counted from this sample, not from a fixed grid: a write at 260 ms puts the next at 510 ms or
  // later.
  _nextWrite = at + kEveryNanoseconds;
  for (int which = 0; which < 2; ++which) {
    writeLevel(which, _peaks[which]);
    _peaks[which] = 0;
  }
  std::string warning = _guard.warning();
  if (warning == _warning) return;
  _warning = std::move(warning);
  if (_store) _store->setObject(_warning, kRecordingWarningKey);
  // Runs with _mutex held, so the callback must not call saw() on this object.
  if (_warned) _warned(_warning);
}

void RecordingWatch::writeLevel(int which, double peak) {
  const int level = decibels(peak);
  if (level == _written[which]) return;
  _written[which] = level;
  if (_store) _store->setInteger(level, which ? kMicSoundLevelKey : kAppSoundLevelKey);
}
