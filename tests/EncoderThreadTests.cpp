// The video encoder's thread: pictures are encoded in the order they were
// handed over, each goes back for reuse, and with every picture out none is
// given (the frame is refused) rather than one the encoder still reads.

#include <gtest/gtest.h>

#include <vector>

#include "fakes/Hold.h"
#include "platform/media/ffmpeg/EncoderThread.h"

namespace {

std::vector<FramePtr> blankPictures(int count) {
  std::vector<FramePtr> pictures;
  for (int i = 0; i < count; ++i) pictures.emplace_back(av_frame_alloc());
  return pictures;
}

TEST(EncoderThreadTest, EncodesInOrderAndGivesNoPictureWhileEveryPictureIsOut) {
  Hold encoderBusy;
  encoderBusy.arm();
  std::vector<std::pair<int64_t, int64_t>> encoded;  // pts and duration; the encoder's thread's until finish
  EncoderThread encoding(blankPictures(2), [&](AVFrame& picture, int64_t duration) {
    encoderBusy.arrive();
    encoded.emplace_back(picture.pts, duration);
  });
  NSErrorRef error;
  ASSERT_TRUE(encoding.start(error)) << describe(error);
  AVFrame* first = encoding.freePicture();
  first->pts = 1;
  encoding.submit(first, 10);
  AVFrame* second = encoding.freePicture();
  ASSERT_NE(second, first);
  second->pts = 2;
  encoding.submit(second, 20);
  ASSERT_TRUE(encoderBusy.waitForArrivals(1, std::chrono::seconds(10)));

  // The encoder holds the first, the second waits for it: none is free.
  EXPECT_FALSE(encoding.hasFreePicture());
  EXPECT_EQ(encoding.freePicture(), nullptr);
  encoderBusy.release();
  ASSERT_TRUE(eventually([&] { return encoding.hasFreePicture(); }, std::chrono::seconds(10)));
  AVFrame* third = encoding.freePicture();
  ASSERT_TRUE(third == first || third == second);
  third->pts = 3;
  encoding.submit(third, 30);

  encoding.finish();
  EXPECT_EQ(encoded, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_EQ(encoding.freePicture(), nullptr);
}

}  // namespace
