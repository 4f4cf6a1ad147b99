// The microphone mixed into apps' sound: at the same instants, at their
// levels, never clipped, and every app block delivered once, in order.

#include <gtest/gtest.h>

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
  for (int i = 0; i < 10; ++i) mixer.app(block(i * 100'000'000LL, 4410, 100));
  // Held a moment at most, then delivered unchanged and in order.
  ASSERT_GE(out.size(), 6u);
  mixer.flush();
  ASSERT_EQ(out.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i]->presentationTimeStamp().value, i * 100'000'000LL);
    EXPECT_EQ(firstSample(out[i]), 100);
  }
}

}  // namespace
