#pragma once
// The first sound track for players that play only the first: what apps
// play with the microphone mixed in, while the second track keeps the
// microphone alone for editing. Both arrive as 16-bit PCM of one rate and
// channel count (the sound server converts them), stamped on the host's
// clock; each app block is held until the microphone has covered its time
// (or for 3 s at most), then the microphone's samples of the same
// instants are added to it, at their levels, and the sum is kept from
// clipping by a soft knee above three quarters of full scale. Each stream's
// blocks are laid one after the other, frame by frame (Grid), so that the
// jitter of their stamps never repeats or leaves out a frame, and the
// microphone is laid against the app's frames smoothly (see _micToApp). A
// mixed block is delivered as soon as it is mixed.
//
// Threads: app and microphone blocks come on their own threads; a mixed
// block is delivered on either, one at a time, in order.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/CMSampleBuffer.h"

class SoundMixer {
 public:
  using Deliver = std::function<void(const CMSampleBufferRef& sample)>;

  explicit SoundMixer(Deliver mixed) : _mixed(std::move(mixed)) {}

  void app(const CMSampleBufferRef& sample);
  void microphone(const CMSampleBufferRef& sample);
  // Delivers what is held, mixed with what of the microphone has come, and
  // holds nothing from now on.
  void flush();

 private:
  // A stream's frames counted one after the other: each block follows the
  // one before without a gap or an overlap, whatever jitter its stamp has;
  // a stamp more than kGapNanoseconds after where the block before ended
  // leaves a gap of that many frames (the source stopped), and one as far
  // before it places the stream afresh.
  class Grid {
   public:
    static constexpr int64_t kGapNanoseconds = 20'000'000;
    // The frame index of `block`'s first frame.
    int64_t place(const CMSampleBuffer& block);

   private:
    bool _placed = false;
    int64_t _next = 0;      // the index the next block starts at
    int64_t _nextTime = 0;  // when, by the stamps, the next block starts
  };
  struct Placed {
    CMSampleBufferRef sample;
    int64_t index;  // in its stream's Grid
  };
  // How far, in frames, the microphone's frames are laid from the app's
  // frames of the same instant (_micToApp): the microphone's frame m is
  // added to the app's frame m + _micToApp, between two frames where that
  // is not whole. It follows where the stamps lay them by kMicFollowing of
  // the difference a block (in about a second), spread over the block and
  // at most kMostMicStretch, so that
  // neither the jitter between the two streams' stamps nor two sources whose
  // clocks run apart ever repeat or leave out a frame of the microphone (a
  // click); they are off by a few ms at most.
  static constexpr double kMicFollowing = 0.02;
  static constexpr double kMostMicStretch = 0.005;

  // With _mutex held: delivers the held app blocks whose time the
  // microphone has covered, or that have waited long enough; all of them
  // when `everything`.
  void release(bool everything);
  CMSampleBufferRef mix(const Placed& app);
  int64_t micEnd() const;

  const Deliver _mixed;
  std::mutex _mutex;
  Grid _appGrid, _micGrid;              // guarded by _mutex
  std::optional<double> _micToApp;      // guarded by _mutex: absent until first mixed
  std::deque<Placed> _held;             // guarded by _mutex: app blocks waiting
  std::deque<Placed> _recentMic;        // guarded by _mutex: the microphone's latest blocks
  bool _flushed = false;                // guarded by _mutex
};
