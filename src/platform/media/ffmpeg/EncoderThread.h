#pragma once
// The video encoder's own thread, fed from a fixed set of pictures: the
// sample's thread makes the next picture (and lets the screen's buffer behind
// it go) while the encoder takes the ones before, so a slow stretch of the
// encoder (its first frames touch new memory, a busy machine) never holds the
// screen's buffers. When every picture is queued or being encoded, there is
// none to make: the frame is refused, never waited for.
//
// Threads: freePicture and submit on one thread at a time; encode runs on
// this thread, in the order of submission; finish on any.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/ffmpeg/FFmpegSupport.h"

class EncoderThread {
 public:
  // `packetDuration` travels with the picture to the encoder.
  using Encode = std::function<void(AVFrame& picture, int64_t packetDuration)>;

  EncoderThread(std::vector<FramePtr> pictures, Encode encode);
  // Starts the thread; false with `error` set when the system refuses one.
  bool start(NSErrorRef& error);
  ~EncoderThread() { finish(); }
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  // A picture the encoder is done with; null while every picture is out, and
  // once finished.
  AVFrame* freePicture();
  bool hasFreePicture();
  // Queues a picture from freePicture for encoding.
  void submit(AVFrame* picture, int64_t packetDuration);
  // Encodes what is queued, then ends the thread. Later calls do nothing.
  void finish();
  // Waits until every picture submitted so far is encoded; false when
  // `deadline` came first.
  bool waitUntilEncoded(std::chrono::steady_clock::time_point deadline);

 private:
  struct Queued {
    AVFrame* picture;
    int64_t packetDuration;
  };
  void run();

  const std::vector<FramePtr> _pictures;
  const Encode _encode;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<AVFrame*> _free;  // guarded by _mutex
  std::deque<Queued> _queued;   // guarded by _mutex
  bool _encoding = false;       // guarded by _mutex: a picture is with the encoder
  bool _finishing = false;      // guarded by _mutex
  std::thread _thread;
};
