/*
 * Adds the microphone to the apps' sound. App blocks queue in _held and microphone blocks in
 * _recentMic; each arrival runs release() under _mutex, so whichever thread brings the missing
 * piece also mixes and delivers. Delivery happens with _mutex held, which keeps the blocks in
 * order, so the _mixed callback must not call back into the mixer.
 */
#include "host/SoundMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/HostClock.h"

namespace {

// How long an app block waits for the microphone, and how much of the
// microphone is kept to mix from.
constexpr int64_t kMostWait = 250'000'000;
// Must stay well above kMostWait, or microphone blocks that a held app block still needs would be
// dropped.
constexpr int64_t kMicKept = 2'000'000'000;

int64_t startOf(const CMSampleBufferRef& sample) { return sample->presentationTimeStamp().value; }

// The end is exclusive: 480 frames at 48000 Hz last a hundredth of kTimeScale. The sample must
// have an audio block.
int64_t endOf(const CMSampleBufferRef& sample) {
  const AudioBlock& block = *sample->audioBlock();
  return startOf(sample) + static_cast<int64_t>(block.frames) * HostClock::kTimeScale / block.sampleRate;
}

bool mixable(const AudioBlock& a, const AudioBlock& b) {
  return a.format == SampleFormat::S16 && b.format == SampleFormat::S16 && a.sampleRate == b.sampleRate &&
         a.channels == b.channels;
}

// Full level below three quarters of full scale; above, a soft knee that
// approaches full scale and never passes it.
int16_t limited(float sum) {
  constexpr float kKnee = 0.75f * 32767.0f, kRoom = 32767.0f - kKnee;
  float size = std::fabs(sum);
  // The curve leaves the knee with slope 1, so there is no audible step, and tanh stays within 1,
  // so the result fits 16 bits. A sum of 40000 comes out near 32396.
  if (size > kKnee) size = kKnee + kRoom * std::tanh((size - kKnee) / kRoom);
  return static_cast<int16_t>(std::lround(std::copysign(size, sum)));
}

}  // namespace

void SoundMixer::app(const CMSampleBufferRef& sample) {
  if (!sample->audioBlock()) return;
  std::lock_guard<std::mutex> guard(_mutex);
  _held.push_back(sample);
  release(_flushed);
}

void SoundMixer::microphone(const CMSampleBufferRef& sample) {
  if (!sample->audioBlock()) return;
  std::lock_guard<std::mutex> guard(_mutex);
  _recentMic.push_back(sample);
  while (!_recentMic.empty() && endOf(_recentMic.front()) < endOf(sample) - kMicKept) _recentMic.pop_front();
  release(_flushed);
}

void SoundMixer::flush() {
  std::lock_guard<std::mutex> guard(_mutex);
  _flushed = true;
  release(true);
}

// With no microphone block yet the end is INT64_MIN, which covers nothing, so app blocks then
// leave only by waiting or flushing.
int64_t SoundMixer::micEnd() const { return _recentMic.empty() ? INT64_MIN : endOf(_recentMic.back()); }

void SoundMixer::release(bool everything) {
  while (!_held.empty()) {
    const CMSampleBufferRef& first = _held.front();
    bool covered = micEnd() >= endOf(first);
    // The wait is measured in app sound queued behind the first block, not by a timer.
    bool waitedEnough = !_held.empty() && endOf(_held.back()) - endOf(first) >= kMostWait;
    // Stopping at the first block that is not ready keeps delivery in order.
    if (!everything && !covered && !waitedEnough) return;
    _mixed(mix(first));
    // Popped only after mixing, because first refers to the queue's front element.
    _held.pop_front();
  }
}

CMSampleBufferRef SoundMixer::mix(const CMSampleBufferRef& app) {
  const AudioBlock& block = *app->audioBlock();
  AudioBlock out = block;
  auto* samples = reinterpret_cast<int16_t*>(out.data.data());
  const int channels = block.channels;
  const int64_t start = startOf(app);
  bool added = false;
  // Floats hold sums beyond the 16-bit range until limited() brings them back.
  std::vector<float> sums(static_cast<size_t>(block.frames) * channels);
  for (size_t i = 0; i < sums.size(); ++i) sums[i] = samples[i];
  for (const CMSampleBufferRef& mic : _recentMic) {
    const AudioBlock& voice = *mic->audioBlock();
    if (!mixable(block, voice) || endOf(mic) <= start || startOf(mic) >= endOf(app)) continue;
    // The microphone's frames at the app block's instants.
    int64_t offset = (startOf(mic) - start) * block.sampleRate / HostClock::kTimeScale;
    const auto* spoken = reinterpret_cast<const int16_t*>(voice.data.data());
    for (int frame = 0; frame < voice.frames; ++frame) {
      // A microphone block that starts 240 frames early has offset -240: its frame 240 lands on
      // app frame 0, and the earlier ones are skipped.
      int64_t at = offset + frame;
      if (at < 0 || at >= block.frames) continue;
      for (int c = 0; c < channels; ++c) sums[at * channels + c] += spoken[frame * channels + c];
    }
    added = true;
  }
  // With nothing to add, the app's own block goes out untouched by the limiter.
  if (!added) return app;
  for (size_t i = 0; i < sums.size(); ++i) samples[i] = limited(sums[i]);
  return std::make_shared<const CMSampleBuffer>(app->presentationTimeStamp(), std::move(out));
}
