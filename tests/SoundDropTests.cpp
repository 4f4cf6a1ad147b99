// Sound the writer has no room for: its queue holds seconds of sound
// whatever the size of the blocks, and what it refuses all the same is
// counted per track, for the status line, the summary and the store.

#include <gtest/gtest.h>

#include "fakes/FakeAssetWriter.h"
#include "fakes/FakeUserDefaults.h"
#include "host/CountingAssetWriter.h"
#include "host/StoredSoundDrops.h"
#include "platform/media/ffmpeg/AudioTrack.h"
#include "platform/media/ffmpeg/SampleQueue.h"

namespace {

CMSampleBufferRef soundOf(int frames) {
  AudioBlock audio;
  audio.frames = frames;
  audio.data.resize(static_cast<size_t>(frames) * 2);
  return std::make_shared<const CMSampleBuffer>(CMTimeMake(0, 44100), std::move(audio));
}

// A source with a low-latency player hands on 2,000 pieces a second: a
// queue counted in pieces would hold milliseconds of them.
TEST(SoundDropTest, AnAudioTracksQueueHoldsSecondsOfSoundWhateverTheSizeOfItsBlocks) {
  for (int frames : {22, 1024, 4410}) {
    SCOPED_TRACE(std::to_string(frames) + " frames a block");
    SampleQueue queue(static_cast<int64_t>(AudioTrack::kQueueSeconds * 1e9), AudioTrack::nanosecondsOf);
    int taken = 0;
    while (queue.hasRoom() && queue.push(soundOf(frames))) ++taken;
    const double seconds = taken * frames / 44100.0;
    EXPECT_GE(seconds, AudioTrack::kQueueSeconds);
    EXPECT_LT(seconds, AudioTrack::kQueueSeconds + frames / 44100.0 + 0.001);
    EXPECT_FALSE(queue.push(soundOf(frames))) << "and no more";
    ASSERT_TRUE(queue.pop());
    EXPECT_TRUE(queue.hasRoom()) << "room again once one is taken";
  }
}

// The recorder asks each input whether it is ready and drops the block when
// it is not: each such refusal is a block lost from that track, unless the
// writer has failed or the input is finished (a late block, not a loss).
TEST(SoundDropTest, BlocksAnInputRefusesAreCountedForItsTrackAndKeptInTheStore) {
  RecordingStatistics statistics;
  FakeUserDefaults store;
  StoredSoundDrops stored(&store, statistics);
  EXPECT_EQ(store.writesOf(kAppSoundBlocksDroppedKey).size(), 1u) << "zero when the broadcast starts";
  FakeAssetWriterFactory fakes;
  CountingAssetWriterFactory factory(fakes, statistics);
  NSErrorRef error;
  auto writer = factory.makeWriter("/tmp/x.mp4", "mp4", error);
  auto video = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, AVVideoOutputSettings{});
  auto app = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{});
  auto mic = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, AVAudioOutputSettings{});
  for (auto& input : {video, app, mic}) writer->addInput(input);

  fakes.next->sink(1).ready = false;  // the app track's queue is full
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(app->isReadyForMoreMediaData());
  EXPECT_TRUE(mic->isReadyForMoreMediaData());
  fakes.next->sink(2).acceptAppends = false;  // a refused append loses the block too
  EXPECT_FALSE(mic->appendSampleBuffer(soundOf(1024)));
  EXPECT_EQ(statistics.soundBlocksDropped[0].load(), 3);
  EXPECT_EQ(statistics.soundBlocksDropped[1].load(), 1);
  EXPECT_EQ(statistics.videoFramesRefusedBusy.load(), 0) << "sound is not counted as video";

  stored.update();
  EXPECT_EQ(store.integerForKey(kAppSoundBlocksDroppedKey), 3);
  EXPECT_EQ(store.integerForKey(kMicSoundBlocksDroppedKey), 1);

  app->markAsFinished();
  EXPECT_FALSE(app->isReadyForMoreMediaData());
  EXPECT_EQ(statistics.soundBlocksDropped[0].load(), 3) << "a finished input loses nothing";
}

}  // namespace
