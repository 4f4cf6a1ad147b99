// The pause's retiming: what is taken while paused is left out, and what
// comes after a resume moves back by all the time paused so far.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "host/BroadcastPause.h"

namespace {

// A table of cases drives a fresh pause through a chosen history and asks it to retime one sample,
// and a second test checks which calls count as a change. All times are in nanoseconds. This
// constant is also the timescale at() gives, so a case can compare value and timescale exactly.
constexpr int64_t kSecond = 1'000'000'000;

CMTime at(int64_t nanoseconds) { return CMTimeMake(nanoseconds, kSecond); }

TEST(BroadcastPauseTest, RetimesWhatComesAfterEachResume) {
  struct Case {
    const char* name;
    std::function<void(BroadcastPause&)> pauses;
    CMTime taken;
    std::optional<CMTime> delivered;  // absent: left out
  };
  // An end of 0 stands for no resume, so the pause is still open when the sample is retimed.
  auto pausedFrom = [](int64_t from, int64_t to) {
    return [from, to](BroadcastPause& pause) {
      pause.pause(from);
      if (to) pause.resume(to);
    };
  };
  const Case cases[] = {
      {"never paused: as taken", [](BroadcastPause&) {}, at(5 * kSecond), at(5 * kSecond)},
      {"never paused: as taken, on its own scale", [](BroadcastPause&) {}, CMTimeMake(3, 600), CMTimeMake(3, 600)},
      {"taken while paused", pausedFrom(kSecond, 0), at(2 * kSecond), std::nullopt},
      {"taken before the pause, delivered after it began", pausedFrom(kSecond, 0), at(kSecond / 2), std::nullopt},
      {"taken before the resume, delivered after it", pausedFrom(kSecond, 3 * kSecond), at(2 * kSecond), std::nullopt},
      {"taken at the resume", pausedFrom(kSecond, 3 * kSecond), at(3 * kSecond), at(kSecond)},
      {"taken after the resume", pausedFrom(kSecond, 3 * kSecond), at(4 * kSecond), at(2 * kSecond)},
      {"after two pauses, both left out",
       [](BroadcastPause& pause) {
         // Left out are 1 s to 2 s and 3 s to 5 s, 3 s together, so a sample taken at 6 s is
         // delivered at 3 s.
         pause.pause(kSecond), pause.resume(2 * kSecond);
         pause.pause(3 * kSecond), pause.resume(5 * kSecond);
       },
       at(6 * kSecond), at(3 * kSecond)},
      {"another scale, brought to the host's", pausedFrom(kSecond, 3 * kSecond), CMTimeMake(2400, 600), at(2 * kSecond)},
      {"a pause and resume at once leave nothing out", pausedFrom(kSecond, kSecond), at(2 * kSecond), at(2 * kSecond)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastPause pause;
    c.pauses(pause);
    std::optional<CMTime> delivered = pause.retime(c.taken);
    ASSERT_EQ(delivered.has_value(), c.delivered.has_value());
    if (!delivered) continue;
    // Comparing both fields, not seconds, also pins the scale: with no pause 3/600 stays as it is,
    // while after a 2 s pause 2400/600 (4 s) becomes 2 s in nanoseconds.
    EXPECT_EQ(delivered->value, c.delivered->value);
    EXPECT_EQ(delivered->timescale, c.delivered->timescale);
  }
}

TEST(BroadcastPauseTest, OnlyAChangeCounts) {
  BroadcastPause pause;
  EXPECT_FALSE(pause.resume(kSecond));  // not paused
  EXPECT_TRUE(pause.pause(kSecond));
  EXPECT_FALSE(pause.pause(2 * kSecond));  // the first pause's time stands
  EXPECT_TRUE(pause.paused());
  EXPECT_TRUE(pause.resume(3 * kSecond));
  EXPECT_FALSE(pause.paused());
  // The pause runs from 1 s to 3 s, so 4 s becomes 2 s. Had the refused second pause moved the
  // start to 2 s, this would read 3.
  EXPECT_EQ(CMTimeGetSeconds(*pause.retime(at(4 * kSecond))), 2.0);
}

}  // namespace
