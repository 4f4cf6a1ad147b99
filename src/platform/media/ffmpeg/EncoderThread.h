#pragma once
// The video encoder's own thread, fed from a fixed set of pictures: the track
// makes the next picture (and lets the screen's buffer behind it go) while
// the encoder takes the one before, so a slow frame of the encoder (its first
// ones touch new memory) no longer holds the screen's buffers. When every
// picture is queued or being encoded, the track waits for one, as it waited
// for the encoder before.
//
// Threads: freePicture and submit on the track's thread; encode runs on this
// thread, in the order of submission; finish on the track's thread, or on any
// once the track's thread is joined.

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

  // A picture the encoder is done with, waiting while there is none; null
  // once finished.
  AVFrame* freePicture();
  // Queues a picture from freePicture for encoding.
  void submit(AVFrame* picture, int64_t packetDuration);
  // Encodes what is queued, then ends the thread. Later calls do nothing.
  void finish();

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
  bool _finishing = false;      // guarded by _mutex
  std::thread _thread;
};
