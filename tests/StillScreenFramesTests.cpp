// A compositor that goes quiet still gives a recording its whole length: the
// latest frame again while nothing comes, and once more at the stop, with
// times that only grow.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/HostClock.h"
#include "capture/wayland/StillScreenFrames.h"

namespace {

struct Given {
  const CVPixelBuffer* pixels;
  int64_t time;
};

TEST(StillScreenFramesTest, TheLatestFrameIsGivenAgainWhileQuietAndAtTheStop) {
  std::mutex mutex;
  std::vector<Given> given;
  StillScreenFrames frames(std::chrono::milliseconds(20));
  NSErrorRef error;
  ASSERT_TRUE(frames.start(
      [&](std::shared_ptr<CVPixelBuffer> pixels, int64_t time) {
        std::lock_guard<std::mutex> guard(mutex);
        given.push_back({pixels.get(), time});
      },
      error));
  auto count = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return given.size();
  };
  auto first = CVPixelBuffer::make(PixelFormat::BGRA, 4, 4);
  frames.frame(first, HostClock::nowNanoseconds());
  for (int i = 0; i < 500 && count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(count(), 3u);
  // A frame stamped before the repeats already given comes after them.
  auto second = CVPixelBuffer::make(PixelFormat::BGRA, 4, 4);
  frames.frame(second, HostClock::nowNanoseconds() - 1'000'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  frames.stop();
  const size_t stopped = count();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(count(), stopped);  // nothing after the stop

  std::lock_guard<std::mutex> guard(mutex);
  for (size_t i = 1; i < given.size(); ++i) EXPECT_GT(given[i].time, given[i - 1].time) << i;
  size_t atSecond = 0;
  while (atSecond < given.size() && given[atSecond].pixels != second.get()) ++atSecond;
  ASSERT_LT(atSecond, given.size());
  for (size_t i = 0; i < atSecond; ++i) EXPECT_EQ(given[i].pixels, first.get());
  for (size_t i = atSecond; i < given.size(); ++i) EXPECT_EQ(given[i].pixels, second.get());
  EXPECT_GT(given.size(), atSecond + 1);  // repeated while quiet, and at the stop
}

}  // namespace
