#pragma once
// A compositor sends a picture each time a client draws (a terminal: about
// 55 a second), more than the recording keeps. The handler keeps at most
// the frame rate, counted from its first frame, and leaves out the rest;
// but what changed in a frame is told against the frame before, so each
// frame it keeps after one it left out would be converted whole. This
// decides first, by the same count: a frame over the rate is left out here,
// before anything is made of it, and the rows that changed in it are carried
// into the next frame kept, which is numbered to follow the last one kept,
// so that only those rows are converted.
//
// It never keeps a frame the handler would leave out: it counts as the
// handler does, from the same first frame, and lets no more than two
// frames' worth of the rate build up while nothing comes (a still screen, a
// pause), which the handler's count would let through at once.
//
// Threads: one caller at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/CMSampleBuffer.h"

class FramePacing {
 public:
  // At most `framesPerSecond` a second; 0 or less: every frame is kept.
  explicit FramePacing(int framesPerSecond) : _framesPerSecond(framesPerSecond) {}

  // The frame to hand on (a frame of its own, sharing `pixels`' picture,
  // numbered in the frames kept), or null when it is left out. Times only grow.
  std::shared_ptr<CVPixelBuffer> pass(const std::shared_ptr<CVPixelBuffer>& pixels, int64_t nanoseconds);

 private:
  // Adds what changed in `pixels` to what changed since the last frame
  // kept: its rows, or every row where that is not told (no rows given, a
  // frame the source left out before it, another size).
  void carry(const CVPixelBuffer& pixels);
  // The handler's count, without more than two frames' worth built up.
  bool keeps(int64_t nanoseconds);

  const int _framesPerSecond;
  int64_t _kept = 0;        // frames kept since `_since`
  int64_t _since = 0;       // nanoseconds; the first frame's, moved on past a quiet time
  // The latest frame given, kept or not, as the source numbered it.
  std::weak_ptr<CVPixelBuffer> _lastGiven;
  uint64_t _lastSequence = 0;
  int _lastWidth = 0, _lastHeight = 0;
  bool _seenAny = false;
  // What changed since the latest frame kept.
  bool _allChanged = true;
  std::vector<RowSpan> _changed;
  uint64_t _keptSequence = 0;  // the number given to the latest frame kept
};
