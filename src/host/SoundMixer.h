#pragma once
// The first sound track for players that play only the first: what apps
// play with the microphone mixed in, while the second track keeps the
// microphone alone for editing. Both arrive as 16-bit PCM of one rate and
// channel count (the sound server converts them), stamped on the host's
// clock; each app block is held until the microphone has covered its time
// (or for a moment at most), then the microphone's samples of the same
// instants are added to it, at their levels, and the sum is kept from
// clipping by a soft knee above three quarters of full scale.
//
// Threads: app and microphone blocks come on their own threads; a mixed
// block is delivered on either, one at a time, in order.

#include <deque>
#include <functional>
#include <mutex>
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
  // With _mutex held: delivers the held app blocks whose time the
  // microphone has covered, or that have waited long enough; all of them
  // when `everything`.
  void release(bool everything);
  CMSampleBufferRef mix(const CMSampleBufferRef& app);
  int64_t micEnd() const;

  const Deliver _mixed;
  std::mutex _mutex;
  std::deque<CMSampleBufferRef> _held;        // guarded by _mutex: app blocks waiting
  std::deque<CMSampleBufferRef> _recentMic;   // guarded by _mutex: the microphone's latest blocks
  bool _flushed = false;                      // guarded by _mutex
};
