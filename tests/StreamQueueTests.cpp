// A live stream's queue: bounded in media time, it drops whole groups of
// pictures from its front (never part of one), and counts them.

#include <gtest/gtest.h>

#include <thread>

#include "platform/media/ffmpeg/LiveStream.h"
#include "platform/media/ffmpeg/StreamQueue.h"

namespace {

// 30 pictures a second with a key frame each second, and a sound packet
// after each picture.
QueuedPacket packetAt(int frame, bool video) {
  std::shared_ptr<AVPacket> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  av_new_packet(packet.get(), 1000);
  packet->pts = frame;
  return {packet, video, video && frame % 30 == 0, frame / 30.0 + (video ? 0 : 0.01)};
}

void feed(StreamQueue& queue, int frames) {
  for (int i = 0; i < frames; ++i) {
    queue.push(packetAt(i, true));
    queue.push(packetAt(i, false));
  }
}

TEST(StreamQueueTest, DropsWholeGroupsFromTheFrontToStayWithinItsTime) {
  StreamQueue queue(2.5, 1 << 30);
  feed(queue, 300);  // 10 s
  EXPECT_LE(queue.secondsHeld(), 2.5);
  // What is left starts at a key frame and runs on without a gap to the newest.
  std::optional<QueuedPacket> first = queue.pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  int64_t expected = first->packet->pts, frames = 1;
  while (auto next = queue.pop(std::chrono::milliseconds(0))) {
    if (!next->video) continue;
    EXPECT_EQ(next->packet->pts, ++expected);
    ++frames;
  }
  EXPECT_EQ(expected, 299);
  StreamDrops drops = queue.drops();
  EXPECT_EQ(drops.frames, 300 - frames);
  EXPECT_EQ(drops.groups * 30, drops.frames);  // whole groups only
  EXPECT_GE(drops.groups, 7);
}

TEST(StreamQueueTest, ABoundInBytesDropsGroupsToo) {
  StreamQueue queue(100, 70 * 1000);  // a group (30 pictures and their sound) is 60 000
  feed(queue, 90);
  EXPECT_LE(queue.bytesHeld(), 70 * 1000);
  EXPECT_EQ(queue.drops().groups, 2);
}

TEST(StreamQueueTest, AStreamStartsAtAKeyFrameAndWhatItNeverSentIsCounted) {
  StreamQueue queue(10, 1 << 30);
  for (int i = 10; i < 70; ++i) {
    queue.push(packetAt(i, true));
    if (i == 29) queue.push(packetAt(29, false));  // sound the stream may still want (it starts at 30's time)
  }
  queue.skipToKeyFrame();
  EXPECT_EQ(queue.drops().frames, 20);
  EXPECT_EQ(queue.drops().groups, 1);
  auto sound = queue.pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(sound);
  EXPECT_FALSE(sound->video);
  auto front = queue.pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(front);
  EXPECT_EQ(front->packet->pts, 30);
  queue.dropAll();  // 31 to 69: the rest of one group and a whole one
  EXPECT_EQ(queue.drops().frames, 20 + 39);
  EXPECT_EQ(queue.drops().groups, 3);
  EXPECT_EQ(queue.bytesHeld(), 0);
}

TEST(StreamQueueTest, AClosedQueueWakesItsReaderAndTakesNoMore) {
  StreamQueue queue(10, 1 << 30);
  std::optional<QueuedPacket> got = packetAt(0, true);
  std::thread reader([&] { got = queue.pop(std::chrono::hours(1)); });
  queue.close();
  reader.join();
  EXPECT_FALSE(got);
  queue.push(packetAt(0, true));
  EXPECT_EQ(queue.bytesHeld(), 0);
}

TEST(StreamQueueTest, ReconnectionsWaitLongerEachTimeUpTo30Seconds) {
  const double waits[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int attempt = 0; attempt < 8; ++attempt) EXPECT_EQ(LiveStream::waitBefore(attempt), waits[attempt]) << attempt;
  EXPECT_EQ(LiveStream::waitBefore(1000), 30);
}

}  // namespace
