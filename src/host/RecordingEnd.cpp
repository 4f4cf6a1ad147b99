#include "host/RecordingEnd.h"

#include <cmath>

namespace {

// Bytes a sample of one channel takes.
size_t bytesOfASample(SampleFormat format) { return format == SampleFormat::S16 ? 2 : 4; }

}  // namespace

void RecordingEnd::lastFor(double seconds) { _length = std::llround(seconds * 1e9); }

void RecordingEnd::endAt(int64_t nanoseconds) {
  int64_t known = _end.load();
  while (nanoseconds < known && !_end.compare_exchange_weak(known, nanoseconds)) {
  }
}

std::optional<int64_t> RecordingEnd::end() const {
  const int64_t end = _end.load();
  return end == kNone ? std::nullopt : std::optional<int64_t>(end);
}

CMSampleBufferRef RecordingEnd::pass(const CMSampleBufferRef& sample, RPSampleBufferType type, int64_t nanoseconds) {
  if (type == RPSampleBufferTypeVideo) return passVideo(sample, nanoseconds);
  const AudioBlock* block = sample->audioBlock();
  if (!block || block->sampleRate <= 0 || static_cast<size_t>(type) >= _soundCame.size()) return sample;
  _soundCame[type] = true;
  const int64_t end = _end.load();
  if (end == kNone) return sample;
  const int64_t length = int64_t{block->frames} * 1'000'000'000 / block->sampleRate;
  if (nanoseconds + length < end) return sample;
  _soundReached[type] = true;
  // Whole sample frames before the end.
  const int64_t before = end <= nanoseconds ? 0 : (end - nanoseconds) * block->sampleRate / 1'000'000'000;
  if (before >= block->frames) return sample;
  if (before <= 0) return nullptr;
  AudioBlock cut = *block;
  cut.frames = static_cast<int>(before);
  cut.data.resize(static_cast<size_t>(before) * block->channels * bytesOfASample(block->format));
  return std::make_shared<const CMSampleBuffer>(sample->presentationTimeStamp(), std::move(cut));
}

CMSampleBufferRef RecordingEnd::passVideo(const CMSampleBufferRef& sample, int64_t nanoseconds) {
  const CVPixelBuffer* pixels = sample->imageBuffer();
  // The first frame starts the file (the handler starts its writer there),
  // and is kept however late it came: nothing else shows the screen.
  const bool first = !_videoCame.exchange(true);
  if (first && _length >= 0) endAt(nanoseconds + _length);
  const int64_t end = _end.load();
  if (first || nanoseconds < end) {
    _last = {pixels, pixels ? pixels->sequence : 0, nanoseconds};
    return sample;
  }
  // A still screen's picture given once more at the stop (StillScreenFrames)
  // goes in just before the end, as a frame of its own: what seeks to the
  // file's last moments finds a picture that starts there.
  const bool again = pixels && (pixels == _last.pixels || (pixels->sequence != 0 && pixels->sequence == _last.sequence));
  const int64_t at = end - kRepeatBeforeEnd;
  if (!again || _repeatedAtEnd || at <= _last.nanoseconds) return nullptr;
  _repeatedAtEnd = true;
  return CMSampleBufferCreateCopyWithNewTiming(sample, CMTimeMake(at, 1'000'000'000));
}

bool RecordingEnd::soundReachedEnd() const {
  if (!end()) return true;
  for (size_t type = 0; type < _soundCame.size(); ++type) {
    if (_soundCame[type] && !_soundReached[type]) return false;
  }
  return true;
}
