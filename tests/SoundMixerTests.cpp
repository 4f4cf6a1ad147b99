// The microphone mixed into apps' sound: at the same instants, at their
// levels, never clipped, and every app block delivered once, in order.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/SoundMixer.h"

namespace {

CMSampleBufferRef block(int64_t startNanoseconds, int frames, int16_t value) {
  AudioBlock audio;
  audio.frames = frames;
  audio.data.resize(static_cast<size_t>(frames) * 2);
  auto* samples = reinterpret_cast<int16_t*>(audio.data.data());
  for (int i = 0; i < frames; ++i) samples[i] = value;
  return std::make_shared<const CMSampleBuffer>(CMTimeMake(startNanoseconds, 1'000'000'000), std::move(audio));
}

int16_t firstSample(const CMSampleBufferRef& sample) {
  return reinterpret_cast<const int16_t*>(sample->audioBlock()->data.data())[0];
}

TEST(SoundMixerTest, AddsTheMicrophoneAtTheSameInstantsWithoutClipping) {
  struct Case {
    const char* name;
    int16_t app, mic, least, most;
  };
  const Case cases[] = {
      {"quiet sounds add exactly", 1000, 2000, 3000, 3000},
      {"loud sounds stay below full scale", 30000, 30000, 24576, 32767},
      {"opposite sounds cancel", -12000, 12000, 0, 0},
      {"loud negative sounds stay above it", -30000, -30000, -32767, -24576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CMSampleBufferRef> out;
    SoundMixer mixer([&](const CMSampleBufferRef& mixed) { out.push_back(mixed); });
    mixer.app(block(0, 4410, c.app));       // 0.1 s, held until the microphone covers it
    EXPECT_TRUE(out.empty());
    mixer.microphone(block(0, 4410, c.mic));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GE(firstSample(out[0]), c.least);
    EXPECT_LE(firstSample(out[0]), c.most);
    EXPECT_EQ(out[0]->presentationTimeStamp().value, 0);
  }
}

TEST(SoundMixerTest, WithoutTheMicrophoneAppSoundGoesOnInOrder) {
  std::vector<CMSampleBufferRef> out;
  SoundMixer mixer([&](const CMSampleBufferRef& mixed) { out.push_back(mixed); });
  for (int i = 0; i < 40; ++i) mixer.app(block(i * 100'000'000LL, 4410, 100));
  // Held 3 s at most (a microphone's first seconds may come late), then
  // delivered unchanged and in order.
  ASSERT_GE(out.size(), 9u);
  mixer.flush();
  ASSERT_EQ(out.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(out[i]->presentationTimeStamp().value, i * 100'000'000LL);
    EXPECT_EQ(firstSample(out[i]), 100);
  }
}

// Up from 1 to 20001 and down again, a frame at a time.
int16_t rampAt(int64_t frame) {
  const int64_t k = frame % 40000;
  return static_cast<int16_t>(1 + (k <= 20000 ? k : 40000 - k));
}

// Blocks of 1024 frames from a stream whose clock runs `pace` times the
// host's, stamped as a capture stamps them: off by up to `jitterNs` each.
// The microphone carries a ramp (rampAt), the app silence, so that the mix
// shows each microphone frame where it went.
struct Stream {
  double pace = 1;
  double jitterNs = 0;
  int64_t gapAtBlock = -1, gapNs = 0;  // the source stopped before that block
  CMSampleBufferRef block(int64_t n, bool ramp) const {
    AudioBlock audio;
    audio.frames = 1024;
    audio.data.resize(2048);
    auto* samples = reinterpret_cast<int16_t*>(audio.data.data());
    for (int i = 0; i < 1024; ++i) samples[i] = ramp ? rampAt(n * 1024 + i) : 0;
    double start = 1e12 + static_cast<double>(n) * 1024 * 1e9 / (44100 * pace) + jitterNs * std::sin(n * 7.3);
    if (gapAtBlock >= 0 && n >= gapAtBlock) start += static_cast<double>(gapNs);
    return std::make_shared<const CMSampleBuffer>(CMTimeMake(static_cast<int64_t>(start), 1'000'000'000), std::move(audio));
  }
};

// Every microphone frame is added once, in its order, one app frame after
// the one before: no frame repeated or left out at the blocks' seams,
// although the stamps jitter by a fraction of a frame and more, or the two
// sources' clocks run apart; where the microphone stopped, the mix has
// nothing of it for that long.
TEST(SoundMixerTest, TheMicrophoneIsLaidFrameByFrameWhateverItsStampsJitter) {
  struct Case {
    const char* name;
    Stream app, mic;
    int64_t largestStep;  // of the ramp from one mixed frame to the next
  };
  const Case cases[] = {
      {"stamps exact to the nanosecond (a frame is not a whole ns)", {}, {}, 1},
      {"stamps off by up to 0.3 ms", {1, 300e3}, {1, 300e3}, 1},
      {"clocks 0.2 % apart", {1, 100e3}, {1.002, 100e3}, 2},
      {"a microphone that stopped for 0.1 s", {}, {1, 0, 40, 100'000'000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> mixed;
    SoundMixer mixer([&](const CMSampleBufferRef& sample) {
      const auto* samples = reinterpret_cast<const int16_t*>(sample->audioBlock()->data.data());
      mixed.insert(mixed.end(), samples, samples + sample->audioBlock()->frames);
    });
    for (int64_t n = 0; n < 200; ++n) {
      mixer.app(c.app.block(n, false));
      mixer.microphone(c.mic.block(n, true));
    }
    mixer.flush();
    ASSERT_EQ(mixed.size(), 200u * 1024);
    // From the first microphone frame on, up to the last block.
    size_t first = 0;
    while (first < mixed.size() && mixed[first] == 0) ++first;
    int64_t largest = 0, silent = 0;
    for (size_t i = first + 1; i < mixed.size() - 1024; ++i) {
      if (mixed[i] == 0) {
        ++silent;
        continue;
      }
      const int64_t step = mixed[i] - mixed[i - 1];
      if (mixed[i - 1] == 0) continue;
      largest = std::max<int64_t>(largest, std::llabs(step));
      // (At the ramp's turns a frame laid between two may round to the same.)
      const bool turning = mixed[i] > 19995 || mixed[i] < 6;
      EXPECT_TRUE(step != 0 || turning) << "a microphone frame repeated at " << i;
      if (step == 0 && !turning) break;
    }
    EXPECT_LE(largest, c.largestStep) << "a microphone frame left out";
    EXPECT_NEAR(static_cast<double>(silent), c.mic.gapNs * 44100 / 1e9, 2) << "silent frames";
  }
}

}  // namespace
