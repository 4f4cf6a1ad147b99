#include "host/SoundMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/HostClock.h"

namespace {

// How long an app block waits for the microphone (whose first second may
// come late: its stream's clock starts only once its timing agrees, and its
// blocks come then), and how much of the microphone is kept to mix from.
constexpr int64_t kMostWait = 3'000'000'000;
constexpr int64_t kMicKept = 4'000'000'000;

int64_t startOf(const CMSampleBufferRef& sample) { return sample->presentationTimeStamp().value; }

// The end is exclusive: 480 frames at 48000 Hz last a hundredth of kTimeScale. The sample must
// have an audio block.
int64_t endOf(const CMSampleBufferRef& sample) {
  const AudioBlock& block = *sample->audioBlock();
  return startOf(sample) + static_cast<int64_t>(block.frames) * HostClock::kTimeScale / block.sampleRate;
}

// `nanoseconds` in frames of `rate`, to the nearest.
int64_t nearestFrame(int64_t nanoseconds, int rate) {
  const int64_t scaled = nanoseconds * rate;
  const int64_t half = HostClock::kTimeScale / 2;
  return (scaled >= 0 ? scaled + half : scaled - half) / HostClock::kTimeScale;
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

int64_t SoundMixer::Grid::place(const CMSampleBuffer& sample) {
  const AudioBlock& block = *sample.audioBlock();
  const int64_t stamp = sample.presentationTimeStamp().value;
  if (_placed && stamp - _nextTime > kGapNanoseconds) {
    _next += nearestFrame(stamp - _nextTime, block.sampleRate);  // a gap
  } else if (_placed && _nextTime - stamp > kGapNanoseconds) {
    _placed = false;  // a step back: afresh
  }
  if (!_placed) {
    _placed = true;
    _next = 0;
  }
  const int64_t index = _next;
  _next += block.frames;
  _nextTime = stamp + static_cast<int64_t>(block.frames) * HostClock::kTimeScale / block.sampleRate;
  return index;
}

void SoundMixer::app(const CMSampleBufferRef& sample) {
  if (!sample->audioBlock()) return;
  std::lock_guard<std::mutex> guard(_mutex);
  _held.push_back({sample, _appGrid.place(*sample)});
  release(_flushed);
}

void SoundMixer::microphone(const CMSampleBufferRef& sample) {
  if (!sample->audioBlock()) return;
  std::lock_guard<std::mutex> guard(_mutex);
  _recentMic.push_back({sample, _micGrid.place(*sample)});
  while (!_recentMic.empty() && endOf(_recentMic.front().sample) < endOf(sample) - kMicKept) _recentMic.pop_front();
  release(_flushed);
}

void SoundMixer::flush() {
  std::lock_guard<std::mutex> guard(_mutex);
  _flushed = true;
  release(true);
}

int64_t SoundMixer::micEnd() const { return _recentMic.empty() ? INT64_MIN : endOf(_recentMic.back().sample); }

void SoundMixer::release(bool everything) {
  while (!_held.empty()) {
    const Placed& first = _held.front();
    bool covered = micEnd() >= endOf(first.sample);
    bool waitedEnough = endOf(_held.back().sample) - endOf(first.sample) >= kMostWait;
    if (!everything && !covered && !waitedEnough) return;
    _mixed(mix(first));
    _held.pop_front();
  }
}

CMSampleBufferRef SoundMixer::mix(const Placed& placed) {
  const CMSampleBufferRef& app = placed.sample;
  const AudioBlock& block = *app->audioBlock();
  const int channels = block.channels;
  const int64_t start = startOf(app);
  // The microphone's blocks that overlap this one by their stamps, give or
  // take where the grids lay them.
  std::vector<const Placed*> spoken;
  for (const Placed& voice : _recentMic) {
    constexpr int64_t kLeeway = Grid::kGapNanoseconds;
    if (mixable(block, *voice.sample->audioBlock()) && endOf(voice.sample) + kLeeway > start &&
        startOf(voice.sample) < endOf(app) + kLeeway) {
      spoken.push_back(&voice);
    }
  }
  if (spoken.empty()) return app;
  // Where the stamps lay the microphone against the app's frames, and how
  // far it is laid now: it follows them smoothly (far apart: at once).
  const Placed& first = *spoken.front();
  const double byStamps = static_cast<double>(nearestFrame(startOf(first.sample) - start, block.sampleRate) +
                                              placed.index - first.index);
  const double apart = byStamps - _micToApp.value_or(byStamps);
  const double gap = static_cast<double>(Grid::kGapNanoseconds) * block.sampleRate / HostClock::kTimeScale;
  if (!_micToApp || std::fabs(apart) > gap) _micToApp = byStamps;
  // The way there is spread over the block, so that it never steps.
  const double from = *_micToApp;
  const double most = kMostMicStretch * block.frames;
  const double by = std::clamp(apart * kMicFollowing, -most, most);
  *_micToApp += by;

  AudioBlock out = block;
  auto* samples = reinterpret_cast<int16_t*>(out.data.data());
  std::vector<float> sums(static_cast<size_t>(block.frames) * channels);
  for (size_t i = 0; i < sums.size(); ++i) sums[i] = samples[i];
  // Each app frame takes the microphone between its two nearest frames.
  size_t cursor = 0;
  auto micFrame = [&](int64_t index) -> const int16_t* {
    while (cursor < spoken.size() &&
           spoken[cursor]->index + spoken[cursor]->sample->audioBlock()->frames <= index) {
      ++cursor;
    }
    if (cursor == spoken.size() || spoken[cursor]->index > index) return nullptr;
    const AudioBlock& voice = *spoken[cursor]->sample->audioBlock();
    return reinterpret_cast<const int16_t*>(voice.data.data()) + (index - spoken[cursor]->index) * channels;
  };
  bool added = false;
  for (int frame = 0; frame < block.frames; ++frame) {
    const double at = static_cast<double>(placed.index + frame) - (from + by * frame / block.frames);
    const auto before = static_cast<int64_t>(std::floor(at));
    const auto weight = static_cast<float>(at - static_cast<double>(before));
    const int16_t* a = micFrame(before);
    if (!a) continue;
    // The frame after may not have come yet: the nearest then.
    const int16_t* b = micFrame(before + 1);
    for (int c = 0; c < channels; ++c) sums[frame * channels + c] += b ? a[c] + (b[c] - a[c]) * weight : a[c];
    added = true;
  }
  if (!added) return app;
  for (size_t i = 0; i < sums.size(); ++i) samples[i] = limited(sums[i]);
  return std::make_shared<const CMSampleBuffer>(app->presentationTimeStamp(), std::move(out));
}
