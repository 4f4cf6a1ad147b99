// The summary's count of frames lost to a busy writer.

#include <gtest/gtest.h>

#include <functional>

#include "host/RecordingStatistics.h"

namespace {

// Three seconds offered at 60 frames a second to a recording capped at 30:
// the writer refuses the frames for which `busy` holds and takes the others
// that the cap keeps, as the intake does. Lost are the frames the cap would
// have kept, whatever the source offered beyond them.
TEST(RecordingStatisticsTest, OnlyFramesTheCapWouldHaveKeptCountAsLostToTheBusyWriter) {
  struct Case {
    const char* name;
    std::function<bool(int)> busy;
    int kept, lost;
  };
  const Case cases[] = {
      {"never busy", [](int) { return false; }, 90, 0},
      {"busy for the middle second", [](int n) { return n >= 60 && n < 120; }, 90, 30},
      {"taking one frame in three", [](int n) { return n % 3 != 0; }, 60, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStatistics statistics;
    statistics.noteVideoFrameRate(30);
    statistics.noteSessionStart(CMTimeMake(0, 600));
    int64_t kept = 0;
    for (int n = 0; n < 180; ++n) {
      const CMTime time = CMTimeMake(10 * n, 600);
      statistics.deliverVideoFrame(time, [&] {
        if (c.busy(n)) return statistics.noteVideoReadinessRefused();
        if (kept >= 1 && static_cast<double>(kept + 1) / CMTimeGetSeconds(time) > 30) return;
        statistics.noteVideoAppend(true);
        ++kept;
      });
    }
    EXPECT_EQ(statistics.videoFramesOffered.load(), 180);
    EXPECT_NEAR(statistics.videoFramesAppended.load(), c.kept, 1);
    EXPECT_NEAR(statistics.videoFramesRefusedBusy.load(), c.lost, 1);
  }
}

}  // namespace
