#pragma once
// The built-in source: needs no display and no sound card. Video is BGRA at
// the screen's pixel size, 60 frames a second, with a moving square, a frame
// counter and a clock drawn in, so dropped or repeated frames show in the
// file. App audio is a 440 Hz tone and the microphone a 660 Hz tone, mono
// 44100 Hz s16 in 1024-sample buffers.
//
// Frames come from a small pool, painted before the first frame; a buffer is
// reused once nobody holds it, and only the parts that change are redrawn.
// Like a screen, the source keeps its pace when a delivery is late: the next
// frame is the latest due, not the missed ones in a burst.

#include <array>
#include <atomic>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "capture/SampleSource.h"

class TestSource : public SampleSource {
 public:
  static constexpr int kFramesPerSecond = 60;
  static constexpr int kAudioRate = 44100;
  static constexpr int kAudioBufferFrames = 1024;

  TestSource(CGSize screenPoints, double scale);
  ~TestSource() override;

  CGSize screenSize() const override { return _points; }
  double screenScale() const override { return _scale; }
  void start(Deliver deliver, Ended ended) override;
  void stop() override;

  // The next frame of the pattern, for frame number `frame` at `nanoseconds`;
  // null when no buffer is free and no memory for another. Exposed for the
  // benchmark of the source's own cost.
  std::shared_ptr<CVPixelBuffer> drawFrame(int64_t frame, int64_t nanoseconds);

 private:
  struct PooledFrame {
    std::shared_ptr<CVPixelBuffer> pixels;
    std::vector<std::array<int, 4>> dirty;  // x, y, w, h drawn over the background
  };
  void runVideo(int64_t origin);
  void runAudio(int64_t origin, RPSampleBufferType type, double frequency);
  PooledFrame paintedFrame() const;
  void paintBackground(CVPixelBuffer& pixels, int x, int y, int w, int h) const;
  void fill(PooledFrame& frame, int x, int y, int w, int h, uint32_t bgra);
  void drawNumber(PooledFrame& frame, const std::string& text, int x, int y, int cell);

  const CGSize _points;
  const double _scale;
  const int _width, _height;
  std::vector<uint8_t> _columnBlue, _rowGreen;  // the background's gradient
  std::vector<PooledFrame> _pool;
  Deliver _deliver;
  std::atomic<bool> _stopping{false};
  std::vector<std::thread> _threads;
};
