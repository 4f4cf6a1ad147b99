/*
 * Carries each source sample through a fixed chain: retimed for pauses, checked against the
 * recording's end, shown to the watch, then given to the handler as video or sound. A sample
 * dropped by either of the first two steps goes no further. Sound may pass through the mixer,
 * whose output comes back to the handler as app audio.
 */
#include "host/SampleRouting.h"

#include "capture/HostClock.h"
#include "host/SampleSources.h"

SoundTracks SoundTracks::of(const BroadcastOptions& options) {
  // Only the desktop's sources record a microphone; the test picture and
  // files bring their own tracks.
  const bool micRecorded = recordsTheDesktop(options) && options.mic != "none" && !options.separateAudio;
  const bool appsRecorded = options.appAudio != "none";
  // At most one flag is true. Both sounds recorded give {true, false}, the microphone alone
  // {false, true}; separate audio gives {false, false}, and each sound then keeps to its own
  // track.
  return {micRecorded && appsRecorded, micRecorded && !appsRecorded};
}

std::string SoundTracks::firstTrackTitle() const {
  if (micMixedIntoFirst) return "App audio and microphone";
  if (micAloneInFirst) return "Microphone";
  return "";
}

SampleRouting::SampleRouting(RPBroadcastSampleHandler& handler, SoundTracks tracks, const BroadcastPause& pause,
                             RecordingStatistics& statistics, RecordingWatch* watch)
    : _handler(handler), _tracks(tracks), _pause(pause), _statistics(statistics), _watch(watch) {
  if (_tracks.micMixedIntoFirst) {
    _mixer.emplace([this](const CMSampleBufferRef& mixed) { _handler.processSampleBuffer(mixed, RPSampleBufferTypeAudioApp); });
  }
}

void SampleRouting::deliver(const CMSampleBufferRef& taken, RPSampleBufferType type) {
  const CMTime takenAt = CMSampleBufferGetPresentationTimeStamp(taken);
  std::optional<CMTime> time = _pause.retime(takenAt);
  if (!time) return;
  // A copy only when the time changed: the sample path never copies otherwise.
  CMSampleBufferRef sample = time->value == takenAt.value && time->timescale == takenAt.timescale
                                 ? taken
                                 : CMSampleBufferCreateCopyWithNewTiming(taken, *time);
  // Given the retimed stamp, so the end is judged in the file's time, without the pauses.
  sample = _end.pass(sample, type, HostClock::nanosecondsOf(*time));
  if (!sample) return;
  // Before the mixer, so the app and microphone levels are measured apart.
  if (_watch) _watch->saw(*sample, type);
  if (type != RPSampleBufferTypeVideo) return deliverSound(sample, type);
  _statistics.deliverVideoFrame(*time, [&] { _handler.processSampleBuffer(sample, type); });
}

void SampleRouting::deliverSound(const CMSampleBufferRef& sample, RPSampleBufferType type) {
  // The mixer hands the block on itself, perhaps later; passing it to the handler here as well
  // would record it twice.
  if (type == RPSampleBufferTypeAudioApp && _mixer) return _mixer->app(sample);
  if (type == RPSampleBufferTypeAudioMic) {
    if (_mixer) _mixer->microphone(sample);
    // The same sample goes out twice: here as app audio for the first track, and below under its
    // own type.
    if (_tracks.micAloneInFirst) _handler.processSampleBuffer(sample, RPSampleBufferTypeAudioApp);
  }
  _handler.processSampleBuffer(sample, type);
}

void SampleRouting::flush() {
  if (_mixer) _mixer->flush();
}
