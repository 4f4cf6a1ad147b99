// Where the host delivers each sample: which sound reaches which track for
// each kind of source and sound option, mixed or not, and the pause's times,
// as a handler sees them.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/SampleRouting.h"

namespace {

constexpr int32_t kNanoseconds = 1'000'000'000;

// Notes each sample it is given: its track, its time in milliseconds and,
// for sound, its first sample's level.
class NotingHandler : public RPBroadcastSampleHandler {
 public:
  void processSampleBuffer(const CMSampleBufferRef& sample, int64_t type) override {
    std::lock_guard<std::mutex> guard(_mutex);
    static const char* const kTracks[] = {"?", "video", "app", "mic"};
    std::string note = std::string(kTracks[type]) + "@" +
                       std::to_string(sample->presentationTimeStamp().value * 1000 / sample->presentationTimeStamp().timescale);
    if (const AudioBlock* block = sample->audioBlock()) {
      note += "=" + std::to_string(reinterpret_cast<const int16_t*>(block->data.data())[0]);
    }
    _notes += (_notes.empty() ? "" : " ") + note;
  }
  std::string notes() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _notes;
  }

 private:
  std::mutex _mutex;
  std::string _notes;  // guarded by _mutex
};

// 0.1 s of mono 16-bit sound at `level`, taken at `milliseconds`.
CMSampleBufferRef sound(int64_t milliseconds, int16_t level) {
  AudioBlock audio;
  audio.frames = 4410;
  audio.data.resize(static_cast<size_t>(audio.frames) * 2);
  auto* samples = reinterpret_cast<int16_t*>(audio.data.data());
  for (int i = 0; i < audio.frames; ++i) samples[i] = level;
  return std::make_shared<const CMSampleBuffer>(CMTimeMake(milliseconds * 1'000'000, kNanoseconds), std::move(audio));
}

CMSampleBufferRef picture(int64_t milliseconds) {
  auto pixels = std::make_shared<CVPixelBuffer>();
  return std::make_shared<const CMSampleBuffer>(CMTimeMake(milliseconds * 1'000'000, kNanoseconds), std::move(pixels));
}

BroadcastOptions optionsFor(const std::string& source, const std::string& appAudio, const std::string& mic,
                            bool separateAudio) {
  BroadcastOptions options;
  options.source = source;
  options.appAudio = appAudio;
  options.mic = mic;
  options.separateAudio = separateAudio;
  return options;
}

TEST(SampleRoutingTest, EachSoundReachesItsTracks) {
  struct Case {
    const char* name;
    BroadcastOptions options;
    const char* title;  // the first sound track's
    // What the handler is given for apps' sound and the microphone, as far as
    // they are recorded, and a picture, all at 0.
    const char* seen;
  };
  const Case cases[] = {
      {"the desktop mixes the microphone into the first track", optionsFor("screen", "pulse", "pulse", false),
       "App audio and microphone", "app@0=3000 mic@0=2000 video@0"},
      {"through the portal too", optionsFor("portal", "pulse", "pulse:mic", false), "App audio and microphone",
       "app@0=3000 mic@0=2000 video@0"},
      {"an X11 display named in the source too", optionsFor("screen::1", "pulse", "pulse", false),
       "App audio and microphone", "app@0=3000 mic@0=2000 video@0"},
      {"kept apart, each sound in its own track", optionsFor("screen", "pulse", "pulse", true), "",
       "app@0=1000 mic@0=2000 video@0"},
      {"without apps' sound the microphone is in both", optionsFor("screen", "none", "pulse", false), "Microphone",
       "app@0=2000 mic@0=2000 video@0"},
      {"without apps' sound, kept apart", optionsFor("screen", "none", "pulse", true), "", "mic@0=2000 video@0"},
      {"without a microphone nothing is mixed", optionsFor("screen", "pulse", "none", false), "", "app@0=1000 video@0"},
      {"the test picture brings its own tracks", optionsFor("test", "pulse", "pulse", false), "",
       "app@0=1000 mic@0=2000 video@0"},
      {"so does a file", optionsFor("file:/tmp/a.mp4", "pulse", "pulse", false), "",
       "app@0=1000 mic@0=2000 video@0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SoundTracks tracks = SoundTracks::of(c.options);
    EXPECT_EQ(tracks.firstTrackTitle(), c.title);
    NotingHandler handler;
    BroadcastPause pause;
    RecordingStatistics statistics;
    SampleRouting routing(handler, tracks, pause, statistics);
    if (c.options.appAudio != "none") routing.deliver(sound(0, 1000), RPSampleBufferTypeAudioApp);
    if (c.options.mic != "none") routing.deliver(sound(0, 2000), RPSampleBufferTypeAudioMic);
    routing.deliver(picture(0), RPSampleBufferTypeVideo);
    routing.flush();
    EXPECT_EQ(handler.notes(), c.seen);
    EXPECT_EQ(statistics.videoFramesOffered.load(), 1);
  }
}

// Apps' sound waits for the microphone to mix with; at the stop, what waits
// is given as it is.
TEST(SampleRoutingTest, TheFlushGivesTheSoundThatWaitsForTheMicrophone) {
  NotingHandler handler;
  BroadcastPause pause;
  RecordingStatistics statistics;
  SampleRouting routing(handler, SoundTracks::of(optionsFor("screen", "pulse", "pulse", false)), pause, statistics);
  routing.deliver(sound(0, 1000), RPSampleBufferTypeAudioApp);
  EXPECT_EQ(handler.notes(), "");
  routing.flush();
  EXPECT_EQ(handler.notes(), "app@0=1000");
  // From then on nothing waits.
  routing.deliver(sound(100, 1000), RPSampleBufferTypeAudioApp);
  EXPECT_EQ(handler.notes(), "app@0=1000 app@100=1000");
}

// Paused from 1 s to 3 s: what is taken meanwhile is left out, and what is
// taken after the resume comes 2 s earlier, on every track, mixed or not.
TEST(SampleRoutingTest, ThePausedTimeIsLeftOutOfEveryTrack) {
  NotingHandler handler;
  BroadcastPause pause;
  RecordingStatistics statistics;
  SampleRouting routing(handler, SoundTracks::of(optionsFor("screen", "pulse", "pulse", false)), pause, statistics);
  routing.deliver(picture(500), RPSampleBufferTypeVideo);
  ASSERT_TRUE(pause.pause(1'000'000'000));
  routing.deliver(picture(2000), RPSampleBufferTypeVideo);
  routing.deliver(sound(2000, 1000), RPSampleBufferTypeAudioApp);
  routing.deliver(sound(2000, 2000), RPSampleBufferTypeAudioMic);
  ASSERT_TRUE(pause.resume(3'000'000'000));
  routing.deliver(sound(3500, 1000), RPSampleBufferTypeAudioApp);
  routing.deliver(sound(3500, 2000), RPSampleBufferTypeAudioMic);
  routing.deliver(picture(3500), RPSampleBufferTypeVideo);
  routing.flush();
  EXPECT_EQ(handler.notes(), "video@500 app@1500=3000 mic@1500=2000 video@1500");
  // The frame taken while paused was never offered to the recording.
  EXPECT_EQ(statistics.videoFramesOffered.load(), 2);
}

}  // namespace
