#include "capture/wayland/FramePacing.h"

#include "capture/RowSpans.h"

namespace {
constexpr int64_t kPacingSecond = 1'000'000'000;
constexpr int64_t kMostBuiltUp = 2;  // frames' worth of the rate
}  // namespace

std::shared_ptr<CVPixelBuffer> FramePacing::pass(const std::shared_ptr<CVPixelBuffer>& pixels, int64_t nanoseconds) {
  if (!pixels) return nullptr;
  // The very frame given before (a still screen's repeat) is the same
  // picture, whether or not its source tells what changed.
  if (_lastGiven.lock() != pixels) carry(*pixels);
  _lastGiven = pixels;
  if (!keeps(nanoseconds)) return nullptr;
  // Its own numbering over the same pixels, which it keeps alive.
  auto kept = std::make_shared<CVPixelBuffer>();
  kept->format = pixels->format;
  kept->width = pixels->width;
  kept->height = pixels->height;
  for (int i = 0; i < 2; ++i) {
    kept->planes[i] = pixels->planes[i];
    kept->strides[i] = pixels->strides[i];
  }
  kept->owner = pixels;
  // The same picture as the frame kept before (a still screen's repeat)
  // keeps its number; anything else follows it, with what changed since.
  const bool same = !_allChanged && _changed.empty() && _keptSequence != 0;
  if (!same) ++_keptSequence;
  kept->sequence = _keptSequence;
  if (same) {
    kept->changedRows.clear();
  } else if (_allChanged) {
    kept->changedRows = {{0, pixels->height}};
  } else {
    kept->changedRows = mergedRowSpans(std::move(_changed));
  }
  _allChanged = false;
  _changed.clear();
  return kept;
}

void FramePacing::carry(const CVPixelBuffer& pixels) {
  const bool sameSize = _seenAny && pixels.width == _lastWidth && pixels.height == _lastHeight;
  if (!sameSize || pixels.sequence == 0) {
    _allChanged = true;
  } else if (pixels.sequence == _lastSequence + 1) {
    _changed.insert(_changed.end(), pixels.changedRows.begin(), pixels.changedRows.end());
  } else if (pixels.sequence != _lastSequence) {
    _allChanged = true;  // frames the source left out: their changes are not known
  }
  _seenAny = true;
  _lastSequence = pixels.sequence;
  _lastWidth = pixels.width;
  _lastHeight = pixels.height;
}

bool FramePacing::keeps(int64_t nanoseconds) {
  if (_framesPerSecond <= 0) return true;
  if (_kept == 0) {
    _since = nanoseconds;
    _kept = 1;
    return true;
  }
  // The handler's count: kept while the frames so far and this one come to
  // no more than the rate over the time since the first.
  const int64_t due = (_kept + 1) * kPacingSecond;  // in frames x nanoseconds a second
  // Quiet for a while: no more than two frames' worth builds up (one, and
  // what is left over when frames come faster than the rate, so that they
  // are still kept at the rate).
  const int64_t most = (_kept + kMostBuiltUp) * kPacingSecond;
  if ((nanoseconds - _since) * _framesPerSecond > most) _since = nanoseconds - (most + _framesPerSecond - 1) / _framesPerSecond;
  if ((nanoseconds - _since) * _framesPerSecond < due) return false;
  ++_kept;
  return true;
}
