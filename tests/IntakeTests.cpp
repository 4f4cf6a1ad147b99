// Sample intake: the writer start, the heartbeat and the frame pacing.

#include <map>
#include <thread>

#include "app_group/SCRAppGroupKeys.h"
#include "fakes/FakePlatform.h"
#include "fakes/Hold.h"
#include "recording/SampleHandler.h"

namespace {

// Feeds samples with chosen times to a SampleHandler on a fake writer and checks which ones start
// the writer, move the heartbeat, pass the frame pacing and reach an input. A test calls start()
// first, which stores the frame cap and begins the broadcast, then sends samples built by videoAt
// and audioAt. Results are read from the handler's counters and from the writer's sinks: 0 for
// video, 1 for app audio, 2 for the microphone. The last two tests hold a thread inside the writer
// to force a race.
CMSampleBufferRef videoAt(double seconds, int32_t timescale = 1'000'000) {
  // One small buffer is shared by all video samples, since the tests look at times and counts, not
  // at pixels.
  static auto pixels = CVPixelBuffer::make(PixelFormat::BGRA, 4, 4);
  // Rounds to the nearest tick of the timescale. With 600 ticks a second, a frame at 10 + 1/60 s
  // is exactly tick 6010; in microseconds it would be slightly off.
  return std::make_shared<const CMSampleBuffer>(CMTimeMake(std::llround(seconds * timescale), timescale), pixels);
}

// One frame in two bytes is enough, as only the sample's time and the type passed with it matter
// here.
CMSampleBufferRef audioAt(double seconds) {
  AudioBlock block;
  block.frames = 1;
  block.data.resize(2);
  return std::make_shared<const CMSampleBuffer>(CMTimeMake(std::llround(seconds * 1e6), 1'000'000), block);
}

class IntakeTest : public PlatformFixture {
 protected:
  // A started broadcast on the fake writer, at `fps`.
  void start(int64_t fps) {
    // The cap goes into the store before the broadcast starts, so it is there whenever the handler
    // reads it.
    stores.store->setInteger(fps, kSCRRecordScreenFpsKey);
    handler.setBroadcastEndedHandler([this](NSErrorRef error) {
      ++endCalls;
      endError = error;
    });
    handler.broadcastStartedWithSetupInfo({});
    ASSERT_TRUE(handler.assetWriter());
  }
  // Follows writers.next, so the reference is to the current fake and goes stale if a test
  // replaces it.
  FakeAssetWriter& writer() { return *writers.next; }
  // The frame times that reached the video input, relative to the first.
  std::vector<double> keptVideo() {
    auto& sink = writer().sink(0);
    std::lock_guard<std::mutex> guard(sink.mutex);
    return sink.times;
  }
  // Counts from the last time the store's log was cleared, so tests compare it with an earlier
  // count or clear the log first.
  size_t heartbeatWrites() { return stores.store->writesOf(kSCRRecordScreenLastWriteTimeKey).size(); }

  SampleHandler handler;
  int endCalls = 0;
  NSErrorRef endError;
};

// The expected values fit one rule: a frame is kept if the count including it is at most the cap
// times the seconds since the first frame. At 0.375 s a second frame would make 2 against 1.5, so
// it is dropped; at 0.5 s it is 2 against 2 and kept. The third fits at 0.75 s and the fourth at
// 1.0 s.
TEST_F(IntakeTest, WorkedExampleAtFourFramesASecond) {
  start(4);
  const std::pair<double, bool> frames[] = {{0, true},     {0.125, false}, {0.25, false}, {0.375, false}, {0.5, true},
                                            {0.625, false}, {0.75, true},   {0.875, false}, {1.0, true}};
  int64_t kept = 0;
  for (auto [time, expectKeep] : frames) {
    handler.processSampleBuffer(videoAt(100 + time), RPSampleBufferTypeVideo);
    kept += expectKeep;
    EXPECT_EQ(handler.keyFrameNumber(), kept) << "frame at " << time;
  }
  for (int i = 9; i <= 16; ++i) handler.processSampleBuffer(videoAt(100 + i * 0.125), RPSampleBufferTypeVideo);
  EXPECT_EQ(handler.keyFrameNumber(), 8);  // every second frame from then on
  EXPECT_EQ(CMTimeGetSeconds(handler.startTime()), 100.0);
  EXPECT_EQ(writer().startCalls, 1);
}

// The average runs from the first frame, so a gap leaves room to fill. Before frame n, n + 1
// frames are kept, and the cap allows 300 + n/2 by then. Counting the new one, n + 2 fits up to n
// = 596, at 19.93 s. Frame 597 is the first drop, with 598 kept. From then on the count stays at
// the cap: 600 at 20 s, 750 at 25 s.
TEST_F(IntakeTest, AfterAGapFramesAreKeptUntilTheAverageCatchesUp) {
  start(30);
  handler.processSampleBuffer(videoAt(0), RPSampleBufferTypeVideo);
  // One frame at 0, then 60 frames a second from 10 s.
  std::map<int64_t, int64_t> keptAfter;  // frame index -> count after it
  std::optional<int64_t> firstDrop;
  for (int64_t n = 0; n <= 900; ++n) {
    int64_t before = handler.keyFrameNumber();
    handler.processSampleBuffer(videoAt(10.0 + n / 60.0, 600), RPSampleBufferTypeVideo);  // exact times
    keptAfter[n] = handler.keyFrameNumber();
    if (!firstDrop && keptAfter[n] == before) firstDrop = n;
  }
  ASSERT_TRUE(firstDrop);
  EXPECT_NEAR(10.0 + (*firstDrop - 1) / 60.0, 19.93, 0.01);  // every frame kept up to here
  EXPECT_EQ(keptAfter[*firstDrop], 598);
  EXPECT_EQ(keptAfter[600], 600);  // 20.0 s
  EXPECT_EQ(keptAfter[900], 750);  // 25.0 s
}

// Only the second frame is at risk below the cap. At 14 a second it comes when 30/14 = 2.14 frames
// are allowed, so two fit; at 16 only 1.875 are allowed and it is dropped. The third then has
// room, and the stream stays under the average.
TEST_F(IntakeTest, SteadyStreamsLoseAtMostTheirSecondFrame) {
  struct Case {
    int rate;
    std::vector<int> dropped;  // the frames dropped, or the first of them when `more`
    bool more;
  };
  // At exactly the cap's rate the average is kept by a drop now and then.
  const Case cases[] = {{10, {}, false}, {14, {}, false}, {16, {1}, false},
                        {20, {1}, false}, {29, {1}, false}, {30, {1}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " frames a second");
    writers.next = std::make_shared<FakeAssetWriter>();
    SampleHandler fresh;
    stores.store->setInteger(30, kSCRRecordScreenFpsKey);
    fresh.broadcastStartedWithSetupInfo({});
    std::vector<int> dropped;
    for (int n = 0; n < c.rate * 5; ++n) {
      int64_t before = fresh.keyFrameNumber();
      fresh.processSampleBuffer(videoAt(50 + static_cast<double>(n) / c.rate), RPSampleBufferTypeVideo);
      // An unchanged count is how a drop shows, as the handler reports nothing else about it.
      if (fresh.keyFrameNumber() == before) dropped.push_back(n);
    }
    // At 30 a second only the first drop is fixed: there must be more than one, and the rest are
    // cut off before the comparison.
    if (c.more) {
      ASSERT_GT(dropped.size(), c.dropped.size());
      dropped.resize(c.dropped.size());
    }
    EXPECT_EQ(dropped, c.dropped);
  }
}

// A sample writes a heartbeat only if its whole second is above the highest one so far. 1.0 and
// 2.7 raise it to 1 and 2; 1.2 goes back in time and 2.9 is still in second 2, so neither writes.
TEST_F(IntakeTest, HeartbeatWritesOncePerNewWholeSecond) {
  start(30);
  stores.store->log.clear();
  const std::pair<double, bool> samples[] = {{0.2, false}, {0.9, false}, {1.0, true}, {1.5, false},
                                             {2.7, true},  {1.2, false}, {2.9, false}};
  size_t writes = 0;
  for (auto [time, expectWrite] : samples) {
    clock.now += 1;
    handler.processSampleBuffer(videoAt(time), RPSampleBufferTypeVideo);
    writes += expectWrite;
    EXPECT_EQ(heartbeatWrites(), writes) << "sample at " << time;
  }
  EXPECT_EQ(handler.writeSeconds(), 2);
  auto stamps = stores.store->writesOf(kSCRRecordScreenLastWriteTimeKey);
  // The clock moves on by one before every sample and the last write came with the fifth of seven,
  // so its stamp is two behind the clock.
  EXPECT_EQ(std::get<int64_t>(stamps.back()), static_cast<int64_t>(clock.now) - 2);  // wall clock, not media time
}

// Only a video frame can start the writer. Audio, an unknown type or a null sample before it must
// leave no trace, and the session then begins at the frame's time, 6.0, not at the earlier
// audio's.
TEST_F(IntakeTest, AudioBeforeTheFirstFrameIsDroppedWithoutAHeartbeat) {
  start(30);
  size_t before = heartbeatWrites();
  handler.processSampleBuffer(audioAt(5.0), RPSampleBufferTypeAudioApp);
  handler.processSampleBuffer(audioAt(5.0), RPSampleBufferTypeAudioMic);
  handler.processSampleBuffer(audioAt(5.0), 7);
  handler.processSampleBuffer(nullptr, RPSampleBufferTypeVideo);
  EXPECT_EQ(heartbeatWrites(), before);
  EXPECT_EQ(writer().startCalls, 0);
  EXPECT_EQ(writer().sink(1).appended + writer().sink(2).appended, 0);

  handler.processSampleBuffer(videoAt(6.0), RPSampleBufferTypeVideo);
  EXPECT_EQ(CMTimeGetSeconds(writer().sessionStart), 6.0);
  handler.processSampleBuffer(audioAt(6.1), RPSampleBufferTypeAudioApp);
  handler.processSampleBuffer(audioAt(6.2), RPSampleBufferTypeAudioMic);
  EXPECT_EQ(writer().sink(1).appended, 1);
  EXPECT_EQ(writer().sink(2).appended, 1);
  // An unknown type now drives the heartbeat and is then ignored.
  handler.processSampleBuffer(audioAt(8.0), 7);
  EXPECT_EQ(handler.writeSeconds(), 8);
}

// The frame count goes up once a frame is offered to a ready input, even if the append is refused.
// A frame that meets an unready input isn't counted; at 2.0 s the pacing had ample room, so
// readiness alone stops it.
TEST_F(IntakeTest, UnreadyInputsDropAndRefusedAppendsStillCount) {
  start(30);
  writer().sink(0).acceptAppends = false;
  handler.processSampleBuffer(videoAt(1.0), RPSampleBufferTypeVideo);
  EXPECT_EQ(handler.keyFrameNumber(), 1);
  writer().sink(0).ready = false;
  writer().sink(1).ready = false;
  handler.processSampleBuffer(videoAt(2.0), RPSampleBufferTypeVideo);
  handler.processSampleBuffer(audioAt(2.0), RPSampleBufferTypeAudioApp);
  EXPECT_EQ(handler.keyFrameNumber(), 1);
  EXPECT_EQ(writer().sink(1).appended, 0);
  EXPECT_EQ(handler.writeSeconds(), 2);  // dropped samples still drove the heartbeat
}

// A failed start reports the end with the writer's error and state 3, but doesn't close the
// intake: the next frame tries again, and the start time is taken from that frame.
TEST_F(IntakeTest, FailedWriterStartEndsEarlyAndALaterFrameRetries) {
  writers.next->failStart = true;
  writers.next->startError = NSError::make(SCRMediaErrorDomain, 5, "disk refused the file");
  start(30);
  writer().sink(0).ready = false;  // as a writer that never started
  handler.processSampleBuffer(videoAt(3.0), RPSampleBufferTypeVideo);
  EXPECT_FALSE(handler.isWriting());
  EXPECT_EQ(endCalls, 1);
  EXPECT_EQ(describe(endError), "disk refused the file");
  EXPECT_EQ(stores.store->integerForKey(kSCRRecordScreenStateKey), 3);
  EXPECT_EQ(handler.writeSeconds(), 3);  // the frame went on through the heartbeat

  writer().failStart = false;
  writer().sink(0).ready = true;
  handler.processSampleBuffer(videoAt(4.0), RPSampleBufferTypeVideo);  // the lock was released
  EXPECT_TRUE(handler.isWriting());
  EXPECT_EQ(writer().startCalls, 2);
  EXPECT_EQ(CMTimeGetSeconds(handler.startTime()), 4.0);
}

// Without an error from the writer, the early end counts as a normal one: state 4 and no error for
// the end handler.
TEST_F(IntakeTest, FailedStartWithoutAnErrorCompletes) {
  writers.next->failStart = true;
  start(30);
  handler.processSampleBuffer(videoAt(3.0), RPSampleBufferTypeVideo);
  EXPECT_EQ(endCalls, 1);
  EXPECT_FALSE(endError);
  EXPECT_EQ(stores.store->integerForKey(kSCRRecordScreenStateKey), 4);
}

// The late samples are in a new whole second, so they would write a heartbeat if they got past the
// end check.
TEST_F(IntakeTest, NothingIsTakenOnceFinishingBegan) {
  start(30);
  handler.processSampleBuffer(videoAt(1.0), RPSampleBufferTypeVideo);
  handler.broadcastFinished();
  size_t beats = heartbeatWrites();
  handler.processSampleBuffer(videoAt(9.0), RPSampleBufferTypeVideo);
  handler.processSampleBuffer(audioAt(9.0), RPSampleBufferTypeAudioMic);
  EXPECT_EQ(heartbeatWrites(), beats);
  EXPECT_EQ(writer().sink(0).appended, 1);
  EXPECT_EQ(writer().sink(2).appended, 0);
}

TEST_F(IntakeTest, ConcurrencyRacingFirstFramesStartTheWriterOnce) {
  start(1000);
  // Armed before the thread starts, so the first frame is sure to stop inside the writer start.
  writer().startHold.arm();
  std::thread first([&] { handler.processSampleBuffer(videoAt(10), RPSampleBufferTypeVideo); });
  ASSERT_TRUE(writer().startHold.waitForArrivals(1, std::chrono::seconds(60)));
  // The first frame is inside the writer start; more frames race it.
  std::atomic<int> racersDone{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < 3; ++t) {
    racers.emplace_back([&, t] {
      handler.processSampleBuffer(videoAt(10.001 + t * 0.001), RPSampleBufferTypeVideo);
      handler.processSampleBuffer(audioAt(10.01), t % 2 ? RPSampleBufferTypeAudioApp : RPSampleBufferTypeAudioMic);
      racersDone.fetch_add(1);
    });
  }
  // Without the start lock a racer would start the writer a second time.
  EXPECT_FALSE(writer().startHold.waitForArrivals(2, std::chrono::seconds(1)));
  // No racer may get through while the start is held, neither with its frame nor with its audio.
  EXPECT_EQ(racersDone, 0);
  writer().startHold.release();
  first.join();
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(writer().startCalls, 1);
  EXPECT_EQ(writer().sessionStarts, 1);
  EXPECT_EQ(CMTimeGetSeconds(writer().sessionStart), 10.0);
  EXPECT_TRUE(handler.isWriting());
  // Pacing may drop some of the racing frames, depending on their order, so the count is compared
  // with what the input received and not with a fixed number.
  EXPECT_EQ(handler.keyFrameNumber(), writer().sink(0).appended.load());
  // Each racer sends its audio after its own frame, which had to wait for the start, so none of
  // the three is too early.
  EXPECT_EQ(writer().sink(1).appended + writer().sink(2).appended, 3);
}

TEST_F(IntakeTest, ConcurrencyNoSampleReachesAnInputAfterItIsFinished) {
  start(1000);
  handler.processSampleBuffer(videoAt(1.0), RPSampleBufferTypeVideo);
  FakeInputSink& mic = writer().sink(2);
  // Stops the microphone sample at the input's readiness check, between the handler's end check
  // and the append.
  mic.readyHold.arm();
  std::thread sample([&] { handler.processSampleBuffer(audioAt(1.5), RPSampleBufferTypeAudioMic); });
  ASSERT_TRUE(mic.readyHold.waitForArrivals(1, std::chrono::seconds(60)));
  // The sample is past the end check and about to be appended when finishing
  // begins: finishing must wait for it before it marks the inputs finished.
  std::thread finishing([&] { handler.broadcastFinished(); });
  // Waits a full second for something that must not happen; the flag may only be set after the
  // release below.
  EXPECT_FALSE(eventually([&] { return mic.finished.load(); }, std::chrono::seconds(1)));
  mic.readyHold.release();
  sample.join();
  finishing.join();
  EXPECT_EQ(mic.appended, 1);
  for (auto& sink : writer().sinks) EXPECT_EQ(sink->appendedAfterFinish, 0);
  EXPECT_TRUE(writer().allInputsFinishedAtFinish);
  EXPECT_EQ(endCalls, 1);
}

}  // namespace
