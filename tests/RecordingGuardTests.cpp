// The recording's guard, fed values at times of the recording (no waiting):
// when a chosen sound source counts as silent, when the picture counts as
// black or still, and when each warning goes; then the watch that measures
// real samples and keeps the levels and the words in the store for the
// host apps.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "fakes/FakeUserDefaults.h"
#include "host/RecordingWatch.h"
#include "host/SampleMeasures.h"
#include "host_apps/HostContract.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
const RecordingGuard::Look kBlack{true, 1}, kStill{false, 2}, kOther{false, 3};

// What a source gives at second t: a block's loudest sample, or no block.
using Sound = std::function<std::optional<double>(double t)>;
using LookAt = std::function<std::optional<RecordingGuard::Look>(double t)>;
std::optional<double> loud(double) { return 0.3; }
std::optional<double> quiet(double) { return 0.0005; }
std::optional<double> none(double) { return std::nullopt; }
// A picture that changes every frame.
std::optional<RecordingGuard::Look> moving(double t) { return RecordingGuard::Look{false, uint64_t(t * 10) + 10}; }

TEST(RecordingGuardTest, WarnsWhileAChosenSourceIsSilentOrThePictureBlackOrStillFromTheStart) {
  struct Case {
    const char* name;
    RecordingGuard::Watched watched;
    Sound app, mic;
    LookAt picture;
    std::vector<std::pair<double, std::string>> expected;  // the words at each second
    double appLate = 0;  // how much later than the picture apps' blocks come, in seconds
  };
  const RecordingGuard::Watched both{true, true, 2 * kSecond};
  const Case cases[] = {
      {"all is well", both, loud, loud, moving, {{1, ""}, {5, ""}}},
      {"a microphone silent from the start", both, loud, quiet, moving,
       {{1.9, ""}, {2.0, "the microphone has been silent for 2 s"}, {9, "the microphone has been silent for 2 s"}}},
      {"a microphone that gives no block at all, once its first may have come", both, loud, none, moving,
       {{3.9, ""}, {4.1, "the microphone has been silent for 2 s"}}},
      {"a microphone whose first block comes 1.5 s late", both, loud,
       [](double t) { return t < 1.5 ? std::nullopt : loud(t); }, moving, {{1, ""}, {3.9, ""}, {9, ""}}},
      {"apps' sound that stops at 3 s and comes back at 6 s", both,
       [](double t) { return t < 3 || t >= 6 ? loud(t) : quiet(t); }, loud, moving,
       {{4.5, ""}, {5.1, "apps' sound has been silent for 2 s"}, {6.1, ""}}},
      {"a source not chosen that gives nothing", {true, false, 2 * kSecond}, loud, none, moving, {{5, ""}}},
      {"a source not chosen whose blocks are silent (a file's)", {true, false, 2 * kSecond}, loud, quiet, moving,
       {{2.1, "the microphone has been silent for 2 s"}}},
      {"a black picture", both, loud, loud, [](double) { return kBlack; },
       {{1.9, ""}, {2.1, "the picture has been black for the first 2 s"}}},
      {"black frames that differ are still black", both, loud, loud,
       [](double t) { return RecordingGuard::Look{true, uint64_t(t * 10)}; },
       {{2.1, "the picture has been black for the first 2 s"}}},
      {"a picture that never changes", both, loud, loud, [](double) { return kStill; },
       {{2.1, "the picture has not changed in the first 2 s"}}},
      {"a black picture that lights up at 3 s", both, loud, loud,
       [](double t) { return t < 3 ? kBlack : moving(t); },
       {{2.5, "the picture has been black for the first 2 s"}, {3.1, ""}}},
      {"a still picture that changes once at 3 s", both, loud, loud,
       [](double t) { return t < 3 ? kStill : kOther; },
       {{2.5, "the picture has not changed in the first 2 s"}, {3.1, ""}, {9, ""}}},
      {"a screen still after it changed is the user's", both, loud, loud,
       [](double t) { return t < 0.5 ? moving(t) : kStill; }, {{9, ""}}},
      {"frames that stop coming once it settled", both, loud, loud,
       [](double t) { return t < 1 ? moving(t) : std::nullopt; }, {{9, ""}}},
      {"apps' blocks that come 1.5 s late, as a sound server's buffer gives them", both,
       [](double t) { return t < 3 ? loud(t) : quiet(t); }, loud, moving,
       {{3, ""}, {4.9, ""}, {5.2, ""}, {6.6, "apps' sound has been silent for 2 s"}}, 1.5},
      {"everything wrong at once", both, quiet, quiet, [](double) { return kBlack; },
       {{2.1, "apps' sound has been silent for 2 s; the microphone has been silent for 2 s; the picture has been "
              "black for the first 2 s"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingGuard guard(c.watched);
    // The recording's blocks and frames every 50 ms, from its time 1000 s
    // on (a source's clock does not begin at 0).
    const int64_t origin = 1000 * kSecond;
    double t = 0;
    for (const auto& [second, words] : c.expected) {
      for (; t <= second + 1e-9; t += 0.05) {
        const int64_t at = origin + static_cast<int64_t>(std::llround(t * 1e9));
        const double appAt = t - c.appLate;
        if (auto peak = c.app(appAt); peak && appAt >= 0) {
          guard.sound(RecordingGuard::Sound::App, origin + static_cast<int64_t>(std::llround(appAt * 1e9)), *peak);
        }
        if (auto peak = c.mic(t)) guard.sound(RecordingGuard::Sound::Mic, at, *peak);
        if (auto look = c.picture(t)) guard.picture(at, *look);
        else guard.timePassed(at);
      }
      EXPECT_EQ(guard.warning(), words) << "at " << second << " s";
    }
  }
}

AudioBlock s16Block(std::vector<int16_t> samples, int channels = 1) {
  AudioBlock block{SampleFormat::S16, 48000, channels, static_cast<int>(samples.size()) / channels, {}};
  block.data.resize(samples.size() * 2);
  std::memcpy(block.data.data(), samples.data(), block.data.size());
  return block;
}

TEST(SampleMeasuresTest, TheLoudestSampleOfABlock) {
  EXPECT_EQ(peakOf(s16Block({0, 0, 0, 0})), 0);
  EXPECT_DOUBLE_EQ(peakOf(s16Block({100, -16384, 2000, 0})), 0.5);
  EXPECT_DOUBLE_EQ(peakOf(s16Block({-32768, 0})), 1.0);
  // Both channels count.
  EXPECT_DOUBLE_EQ(peakOf(s16Block({0, 8192, 0, 0}, 2)), 0.25);
  AudioBlock floats{SampleFormat::F32, 48000, 1, 3, std::vector<uint8_t>(12)};
  const float values[] = {0.25f, -0.75f, NAN};
  std::memcpy(floats.data.data(), values, sizeof values);
  EXPECT_DOUBLE_EQ(peakOf(floats), 0.75);
  // A block shorter than it says is read as far as it goes.
  AudioBlock shortBlock = s16Block({16384});
  shortBlock.frames = 100;
  EXPECT_DOUBLE_EQ(peakOf(shortBlock), 0.5);
}

TEST(SampleMeasuresTest, AFramesLookTellsBlackAndChange) {
  for (PixelFormat format : {PixelFormat::BGRA, PixelFormat::RGBA, PixelFormat::ARGB, PixelFormat::ABGR}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto frame = CVPixelBuffer::make(format, 64, 48);
    ASSERT_TRUE(frame);
    // Black, with an opaque alpha wherever the format keeps it.
    const int alpha = format == PixelFormat::BGRA || format == PixelFormat::RGBA ? 3 : 0;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        uint8_t* pixel = frame->planes[0] + y * frame->strides[0] + x * 4;
        std::memset(pixel, 8, 4);
        pixel[alpha] = 255;
      }
    }
    const RecordingGuard::Look black = lookOf(*frame);
    EXPECT_TRUE(black.black);
    EXPECT_EQ(lookOf(*frame).fingerprint, black.fingerprint);
    // A small grey mark, four pixels wide, as a blinking cursor.
    for (int y = 8; y < 24; ++y) std::memset(frame->planes[0] + y * frame->strides[0] + 20 * 4, 200, 16);
    const RecordingGuard::Look marked = lookOf(*frame);
    EXPECT_FALSE(marked.black);
    EXPECT_NE(marked.fingerprint, black.fingerprint);
  }
  auto nv12 = CVPixelBuffer::make(PixelFormat::NV12, 64, 48);
  ASSERT_TRUE(nv12);
  std::memset(nv12->planes[0], 0, static_cast<size_t>(nv12->strides[0]) * 48);
  EXPECT_TRUE(lookOf(*nv12).black);
  nv12->planes[0][0] = 235;
  EXPECT_FALSE(lookOf(*nv12).black);
}

// The watch measures what the file gets and keeps it in the store as a host
// app reads it: the level of each source each quarter second, the guard's
// words when they change, and at the end no warning and silent levels.
TEST(RecordingWatchTest, KeepsTheLevelsAndTheWarningInTheStore) {
  FakeUserDefaults store;
  std::vector<std::string> told;
  std::optional<RecordingWatch> watch;
  watch.emplace(&store, RecordingGuard::Watched{true, true, 1 * kSecond},
                [&told](const std::string& words) { told.push_back(words); });
  EXPECT_EQ(store.integerForKey(kAppSoundLevelKey), kSilentLevel);
  EXPECT_EQ(store.stringForKey(kRecordingWarningKey), "");
  auto frame = CVPixelBuffer::make(PixelFormat::BGRA, 16, 16);
  ASSERT_TRUE(frame);
  const AudioBlock half = s16Block(std::vector<int16_t>(1024, 16384)), silence = s16Block(std::vector<int16_t>(1024, 0));
  // Apps play at half of full scale (-6 dB); the microphone is silent.
  for (int i = 0; i <= 30; ++i) {
    const CMTime at = CMTimeMake(5000 + i * 50, 1000);
    std::memset(frame->storage.data(), i * 8, frame->storage.size());  // a picture that moves
    watch->saw(CMSampleBuffer(at, frame), RPSampleBufferTypeVideo);
    watch->saw(CMSampleBuffer(at, half), RPSampleBufferTypeAudioApp);
    watch->saw(CMSampleBuffer(at, silence), RPSampleBufferTypeAudioMic);
  }
  EXPECT_EQ(store.integerForKey(kAppSoundLevelKey), -6);
  EXPECT_EQ(store.integerForKey(kMicSoundLevelKey), kSilentLevel);
  EXPECT_EQ(store.stringForKey(kRecordingWarningKey), "the microphone has been silent for 1 s");
  // The microphone is heard: the warning goes at the next quarter second.
  for (int i = 31; i <= 40; ++i) {
    const CMTime at = CMTimeMake(5000 + i * 50, 1000);
    watch->saw(CMSampleBuffer(at, half), RPSampleBufferTypeAudioMic);
  }
  EXPECT_EQ(store.integerForKey(kMicSoundLevelKey), -6);
  EXPECT_EQ(store.stringForKey(kRecordingWarningKey), "");
  EXPECT_EQ(told, (std::vector<std::string>{"the microphone has been silent for 1 s", ""}));
  // The words were written once each, not every quarter second.
  EXPECT_EQ(store.writesOf(kRecordingWarningKey).size(), 3u);
  watch.reset();
  EXPECT_EQ(store.integerForKey(kAppSoundLevelKey), kSilentLevel);
  EXPECT_EQ(store.integerForKey(kMicSoundLevelKey), kSilentLevel);
}

}  // namespace
