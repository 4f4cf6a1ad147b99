// When each sample of a capture stream was taken: the server's readings
// jitter, start wrong and come now and then far off, and a source's clock
// runs fast or slow; the stamps keep to the truth, smoothly, and a real gap
// stays a gap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <cstdint>
#include <vector>

#include "capture/sound/SoundClock.h"

namespace {

constexpr int kRate = 44100;
constexpr int64_t kStart = 1'000'000'000'000;

// A source whose clock runs `pace` times the host's: when its frame
// `position` was taken, in host ns.
struct Source {
  double pace = 1;
  int64_t gapAt = -1;     // the frame before which the source stopped, if any
  int64_t gapNs = 0;      // for this long
  double truth(int64_t position) const {
    double t = kStart + static_cast<double>(position) * 1e9 / (kRate * pace);
    if (gapAt >= 0 && position >= gapAt) t += static_cast<double>(gapNs);
    return t;
  }
};

// A deterministic jitter in [-1, 1].
double jitter(int64_t n) { return std::sin(static_cast<double>(n) * 12.9898) * 0.999; }

struct Stamping {
  std::vector<SoundClock::Reading> readings;
  double worstAfter10s = 0;    // ns: the stamps' largest error from 10 s on
  double worstStep = 0;        // ns: the largest difference of two 1024-frame stamps from their truth's
  double framesPerSecond = 0;  // learned by the end
  double firstError = 0;       // ns: the stamp of frame 0, against the truth, once started
};

// `seconds` of pieces of `pieceFrames` (with every seventh piece a tiny
// one, as a sink with a low-latency player sends), each read `jitterNs`
// around its truth and arriving when its last frame was taken.
Stamping run(const Source& source, int pieceFrames, double jitterNs, double seconds,
        const std::function<std::optional<int64_t>(int64_t position, int64_t truth)>& misread = {}) {
  SoundClock clock(kRate);
  Stamping result;
  int64_t position = 0, n = 0, lastStampedBlock = -1;
  double lastStamp = 0;
  bool firstNoted = false;
  while (position < static_cast<int64_t>(seconds * kRate)) {
    const int frames = n % 7 == 3 ? 22 : pieceFrames;
    const double truth = source.truth(position);
    std::optional<int64_t> taken = static_cast<int64_t>(truth + jitterNs * jitter(n));
    if (misread) {
      if (auto wrong = misread(position, static_cast<int64_t>(truth))) taken = *wrong;
    }
    // A piece never spans a stop of its source: it is what the server had.
    const auto arrived = static_cast<int64_t>(truth + frames * 1e9 / (kRate * source.pace));
    result.readings.push_back(clock.observe(position, taken, arrived, frames));
    if (clock.started()) {
      if (!firstNoted) {
        result.firstError = static_cast<double>(clock.timeAt(0)) - source.truth(0);
        firstNoted = true;
      }
      const double error = static_cast<double>(clock.timeAt(position)) - truth;
      if (position > 10 * kRate) result.worstAfter10s = std::max(result.worstAfter10s, std::fabs(error));
      // The stamp of each block of 1024 frames as it would be cut now.
      const int64_t block = position / 1024;
      if (block != lastStampedBlock) {
        const double stamp = static_cast<double>(clock.timeAt(block * 1024));
        // (Both blocks wholly on one side of a stop: the one it cuts short
        // is handed on as it stands.)
        const bool oneSide = source.gapAt < 0 || (block + 1) * 1024 <= source.gapAt || (block - 1) * 1024 >= source.gapAt;
        if (lastStampedBlock >= 0 && block == lastStampedBlock + 1 && oneSide) {
          const double truthStep = source.truth(block * 1024) - source.truth((block - 1) * 1024);
          result.worstStep = std::max(result.worstStep, std::fabs((stamp - lastStamp) - truthStep));
        }
        lastStamp = stamp;
        lastStampedBlock = block;
      }
    }
    position += frames;
    ++n;
  }
  result.framesPerSecond = clock.framesPerSecond();
  return result;
}

int count(const Stamping& run, SoundClock::Reading kind) {
  return static_cast<int>(std::count(run.readings.begin(), run.readings.end(), kind));
}

TEST(SoundClockTest, FollowsAFastOrSlowSourceSmoothlyThroughTheJitterOfItsReadings) {
  struct Case {
    const char* name;
    double pace;
    int pieceFrames;
    double jitterNs;
  };
  const Case cases[] = {
      {"a source at the host's pace, 20 ms pieces", 1.0, 882, 1e6},
      {"0.2 % fast, 20 ms pieces", 1.002, 882, 1e6},
      {"0.2 % slow, 20 ms pieces", 0.998, 882, 1e6},
      {"0.17 % fast in pieces of half a millisecond", 1.0017, 22, 2e6},
      {"0.2 % fast, read seldom (50 ms) and roughly", 1.002, 2205, 3e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source{c.pace};
    Stamping r = run(source, c.pieceFrames, c.jitterNs, 40);
    EXPECT_LT(r.worstAfter10s, 1e6) << "stamps within 1 ms of when the samples were taken";
    EXPECT_LT(r.worstStep, 150e3) << "no block stamped more than 150 µs (0.6 %) off the one before";
    EXPECT_NEAR(r.framesPerSecond, kRate * c.pace, kRate * 0.0002) << "the source's pace learned";
    EXPECT_EQ(count(r, SoundClock::Reading::Started), 1);
    EXPECT_EQ(count(r, SoundClock::Reading::Gap), 0);
  }
}

TEST(SoundClockTest, ReadingsThatAreWrongAreNotFollowed) {
  struct Case {
    const char* name;
    std::function<std::optional<int64_t>(int64_t position, int64_t truth)> misread;
  };
  const Case cases[] = {
      // A new stream: for its first 250 ms the server says each piece was
      // taken 20 ms later than the one before, for 20 ms of sound.
      {"a start whose readings run at twice the pace",
       [](int64_t position, int64_t truth) -> std::optional<int64_t> {
         if (position >= kRate / 4) return std::nullopt;
         return truth - 250'000'000 + 2 * (truth - kStart);
       }},
      // A monitor of a sink with a low-latency player: the library's timing
      // says 88 ms too early, steadily, until its update 1.27 s in.
      {"a start whose readings agree on a wrong latency",
       [](int64_t position, int64_t truth) -> std::optional<int64_t> {
         if (position >= kRate * 127 / 100) return std::nullopt;
         return truth - 88'000'000;
       }},
      {"no timing for the first 100 ms",
       [](int64_t position, int64_t truth) -> std::optional<int64_t> {
         return position < kRate / 10 ? std::optional<int64_t>() : std::optional<int64_t>(truth);
       }},
      {"a reading 10 ms after its piece arrived, now and then",
       [](int64_t position, int64_t truth) -> std::optional<int64_t> {
         if (position % (kRate * 2) < 882 && position > kRate) return truth + 30'000'000;
         return std::nullopt;
       }},
      {"a reading 40 ms off, now and then",
       [](int64_t position, int64_t truth) -> std::optional<int64_t> {
         if (position % (kRate * 3) < 882 && position > kRate) return truth - 40'000'000;
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source{1.0};
    Stamping r = run(source, 882, 0.5e6, 20, c.misread);
    EXPECT_LT(std::fabs(r.firstError), 1.5e6) << "the samples before the start placed back as they came";
    EXPECT_LT(r.worstAfter10s, 1e6);
    EXPECT_LT(r.worstStep, 150e3);
    EXPECT_EQ(count(r, SoundClock::Reading::Gap), 0);
    EXPECT_EQ(count(r, SoundClock::Reading::Started), 1) << "started once, never afresh";
  }
}

TEST(SoundClockTest, ASourceThatStoppedLeavesAGapOfItsLength) {
  Source source{1.0, 5 * kRate, 500'000'000};
  Stamping r = run(source, 882, 0.5e6, 15);
  EXPECT_EQ(count(r, SoundClock::Reading::Gap), 1);
  EXPECT_LT(r.worstAfter10s, 1e6) << "after the gap, stamped where the samples were taken";
  EXPECT_LT(r.worstStep, 150e3) << "and smoothly on either side of it";
}

}  // namespace
