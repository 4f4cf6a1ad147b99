#pragma once
// The packets waiting for one live stream, bounded in media time: when the
// queue spans more than `seconds` (a stalled or slow server, a reconnection
// under way), whole groups of pictures are dropped from its front, from one
// video key frame to the next with the sound between them, so the stream
// goes on at a key frame and the encoders never wait. A group is dropped
// also when the queue holds more than `bytes`.
//
// Threads: push() on the encoder threads, pop() on the stream's thread, the
// rest on any; one lock guards everything, never held across a wait of the
// network's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/media/ffmpeg/FFmpegSupport.h"

struct QueuedPacket {
  std::shared_ptr<AVPacket> packet;  // a reference to the encoder's data
  bool video = false;
  bool key = false;      // a video key frame
  double seconds = 0;    // its presentation time
};

struct StreamDrops {
  int64_t groups = 0;  // groups of pictures dropped whole
  int64_t frames = 0;  // the video frames in them
};

class StreamQueue {
 public:
  StreamQueue(double seconds, int64_t bytes) : _seconds(seconds), _bytes(bytes) {}

  void push(QueuedPacket packet);
  // The oldest packet, waiting up to `patience` for one; absent when none
  // came or the queue is closed and empty.
  std::optional<QueuedPacket> pop(std::chrono::milliseconds patience);
  // Drops the pictures before the first video key frame (a stream that
  // (re)connects starts at one), counted as dropped; the sound among them
  // is left to the stream, which keeps what is not older than the key frame.
  void skipToKeyFrame();
  // Drops everything it holds, counted (what a stream could not send by its end).
  void dropAll();
  // Wakes a waiting pop(); pushes are refused from then on.
  void close();

  StreamDrops drops() const;
  double secondsHeld() const;
  int64_t bytesHeld() const;

 private:
  void dropFrontGroup();  // under _mutex
  void dropFront();       // under _mutex

  const double _seconds;
  const int64_t _bytes;
  mutable std::mutex _mutex;
  std::condition_variable _arrived;
  std::deque<QueuedPacket> _packets;  // guarded by _mutex
  int64_t _held = 0;                  // guarded by _mutex: the packets' bytes
  StreamDrops _drops;                 // guarded by _mutex
  bool _closed = false;               // guarded by _mutex
};
