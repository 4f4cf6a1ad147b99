// The built-in source keeps the pace of a screen: a frame that took long to
// deliver is followed by the latest one due, never by the missed ones in a
// burst, which would pile up in the writer and make the source paint more
// buffers.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "capture/TestSource.h"

namespace {

TEST(TestSourceTest, AfterALateDeliveryTheNextFrameIsTheLatestDue) {
  constexpr auto kLate = std::chrono::milliseconds(150);
  std::mutex mutex;
  std::condition_variable enough;
  std::vector<int64_t> frames;       // numbers from the presentation times, first 0
  std::set<const uint8_t*> buffers;  // distinct buffers the frames came in
  CMSampleBufferRef held;            // the latest frame, as a writer holds the one it converts
  double origin = 0;

  TestSource source({64, 48}, 1);
  source.start(
      [&](const CMSampleBufferRef& sample, RPSampleBufferType type) {
        if (type != RPSampleBufferTypeVideo) return;
        double seconds = CMTimeGetSeconds(sample->presentationTimeStamp());
        bool first = false;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (frames.empty()) origin = seconds;
          first = frames.empty();
          frames.push_back(std::lround((seconds - origin) * TestSource::kFramesPerSecond));
          buffers.insert(sample->imageBuffer()->planes[0]);
          held = sample;
        }
        if (first) std::this_thread::sleep_for(kLate);
        enough.notify_all();
      },
      [](NSErrorRef) {});
  {
    std::unique_lock<std::mutex> lock(mutex);
    enough.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= 12; });
  }
  source.stop();
  held.reset();

  ASSERT_GE(frames.size(), 12u);
  // 150 ms at 60 frames a second: frame 9 or later, however slow the machine.
  EXPECT_GE(frames[1], 9);
  for (size_t i = 2; i < frames.size(); ++i) EXPECT_GT(frames[i], frames[i - 1]);
  // One frame with the writer and one being drawn: the two buffers painted
  // before the first frame serve them all.
  EXPECT_EQ(buffers.size(), 2u);
}

}  // namespace
