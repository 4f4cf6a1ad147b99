#pragma once
// A PipeWire video stream as the broadcast's screen: it connects on a
// connection the portal handed over, takes the formats a compositor offers in
// shared memory (32 bits a pixel, in any channel order), and gives each frame
// with its own time. Frames come only when the screen changes; none are made
// up here (StillScreenFrames keeps a still screen in the recording). The
// stream runs on PipeWire's thread. A frame's pixels are the stream's own
// buffer, lent, not copied: the buffer goes back to the compositor when the
// frame's last holder lets go of it (a frame with the pointer drawn in here
// is a copy). Where the compositor marks the part of its buffer that holds
// the picture (a shared window), a frame is that part.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/foundation/CGGeometry.h"
#include "platform/foundation/NSError.h"
#include "platform/media/CMSampleBuffer.h"

class PipeWireVideo {
 public:
  // A frame and its time on the monotonic clock, in nanoseconds.
  using Frame = std::function<void(std::shared_ptr<CVPixelBuffer> pixels, int64_t nanoseconds)>;
  using Ended = std::function<void(NSErrorRef reason)>;
  // The compositor takes its buffers back (it renegotiated or left): whoever
  // still holds a frame must hold a copy instead (CVPixelBuffer::copyOf) by
  // the time this returns.
  using LetGo = std::function<void()>;

  // Connects on `fd` (taken) to `node` and waits, for a few seconds at most,
  // until a format is agreed; null with `error` when PipeWire cannot be
  // reached or no format is in common. With `drawPointer`, the compositor
  // is asked for the pointer beside the picture (its portal was asked for
  // that), and it is drawn into the frames (PointerFrames): those are then
  // copies, and a move of the pointer alone gives a frame.
  static std::unique_ptr<PipeWireVideo> open(int fd, uint32_t node, bool drawPointer, NSErrorRef& error);
  ~PipeWireVideo();

  // Waits up to `timeout` for the stream's first frame, which is kept for
  // start(); whether it came. A compositor may send none until the screen
  // changes.
  bool waitForFirstFrame(std::chrono::milliseconds timeout);
  // The first frame's size once it came (a shared window's, where the
  // compositor marks its part of the buffer), else the stream's.
  CGSize frameSize() const;
  // The latest frame that came before start() is given first, stamped with
  // the start's time. `ended` runs at most once, when the stream goes away
  // (the user stopped sharing, the compositor left). `letGo` runs, last,
  // in the destructor too.
  void start(Frame frame, Ended ended, LetGo letGo);
  void stop();

  struct Stream;  // PipeWire's side, shared with its thread

 private:
  PipeWireVideo() = default;
  std::unique_ptr<Stream> _stream;
};
