#pragma once
// Where each sample a source gives goes in the recorder. Video goes to the
// video track, counted for the status line; apps' sound to the first sound
// track and the microphone to the second. On the desktop the microphone is
// also mixed into the first track, which is all most players play, unless
// the tracks are kept apart (--separate-audio); it is alone there when apps'
// sound is not recorded. While the broadcast is paused nothing is delivered,
// and after a resume every sample's time is moved back by the time spent
// paused (BroadcastPause). Nothing reaches past the recording's end (RecordingEnd).
//
// Threads: deliver on the source's delivery threads, one per kind of sample;
// flush once the source has stopped, before the handler finishes.

#include <optional>
#include <string>

#include "host/BroadcastOptions.h"
#include "host/BroadcastPause.h"
#include "host/RecordingEnd.h"
#include "host/RecordingStatistics.h"
#include "host/RecordingWatch.h"
#include "host/SoundMixer.h"
#include "platform/replaykit/RPBroadcastSampleHandler.h"

// What the first sound track holds besides apps' sound.
struct SoundTracks {
  bool micMixedIntoFirst = false;  // the microphone mixed with apps' sound
  bool micAloneInFirst = false;    // the microphone in place of apps' sound, which is not recorded

  static SoundTracks of(const BroadcastOptions& options);
  // The first track's title, naming what is in it; "" for apps' sound alone.
  std::string firstTrackTitle() const;
};

class SampleRouting {
 public:
  // `handler`, `pause`, `statistics` and `watch` (when given: it sees
  // each sample that is delivered, at its time in the file) outlive the
  // routing.
  SampleRouting(RPBroadcastSampleHandler& handler, SoundTracks tracks, const BroadcastPause& pause,
                RecordingStatistics& statistics, RecordingWatch* watch = nullptr);
  SampleRouting(const SampleRouting&) = delete;
  SampleRouting& operator=(const SampleRouting&) = delete;

  // A sample from the source, stamped on the host's clock.
  void deliver(const CMSampleBufferRef& sample, RPSampleBufferType type);
  // Gives the handler the sound the mixer still holds; from now on the
  // mixer holds nothing back.
  void flush();
  // Where the recording ends; any thread.
  RecordingEnd& end() { return _end; }

 private:
  void deliverSound(const CMSampleBufferRef& sample, RPSampleBufferType type);

  RPBroadcastSampleHandler& _handler;
  const SoundTracks _tracks;
  const BroadcastPause& _pause;
  RecordingStatistics& _statistics;
  RecordingWatch* const _watch;
  std::optional<SoundMixer> _mixer;  // when the microphone is mixed in
  RecordingEnd _end;
};
