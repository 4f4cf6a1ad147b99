#pragma once
// Where a recording ends on its timeline (the host's clock less the time
// paused, as the routing delivers): at the stop's instant, or the length
// asked (--duration) after its first video frame, whichever is first.
// Samples from the end on are left out and a sound block that reaches past
// it is cut there, so that no track runs past the stop; the writer is told
// the end (endSessionAtSourceTime), so that the last frame and each sound
// track reach it.
//
// Threads: lastFor before the first sample; pass on the delivery threads
// (the video's one at a time); the rest on any.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/media/CMSampleBuffer.h"
#include "platform/replaykit/RPBroadcastSampleHandler.h"

class RecordingEnd {
 public:
  // The recording lasts `seconds` from its first video frame.
  void lastFor(double seconds);
  // The recording ends at `nanoseconds`, unless it ends before.
  void endAt(int64_t nanoseconds);
  // The end, once known, in nanoseconds.
  std::optional<int64_t> end() const;
  // What of `sample`, of `type` at `nanoseconds`, comes before the end: the
  // sample, the part of a sound block before it, or null.
  CMSampleBufferRef pass(const CMSampleBufferRef& sample, RPSampleBufferType type, int64_t nanoseconds);
  // Whether every kind of sound that came so far has come up to the end:
  // the source has given what it had of the time before the stop. True
  // when no end is known.
  bool soundReachedEnd() const;

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  // How long before the end a still screen's last repeat is placed.
  static constexpr int64_t kRepeatBeforeEnd = 1'000'000;
  CMSampleBufferRef passVideo(const CMSampleBufferRef& sample, int64_t nanoseconds);

  int64_t _length = -1;  // nanoseconds from the first video frame; set before the first sample
  std::atomic<bool> _videoCame{false};
  // On the video's delivery thread: the latest frame passed (for telling a
  // repeat of it; never dereferenced), and whether one went in at the end.
  struct Passed {
    const CVPixelBuffer* pixels = nullptr;
    uint64_t sequence = 0;
    int64_t nanoseconds = 0;
  } _last;
  bool _repeatedAtEnd = false;
  std::atomic<int64_t> _end{kNone};
  // By sample type (RPSampleBufferType): a sound of that kind came, and one reached the end.
  std::array<std::atomic<bool>, 4> _soundCame{}, _soundReached{};
};
