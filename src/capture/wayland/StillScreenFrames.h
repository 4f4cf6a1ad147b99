#pragma once
// A compositor's screen cast sends a frame only when the screen changes, so a
// still screen sends nothing at all; the recording must still show it for its
// whole length. This gives the latest frame again whenever the compositor has
// been quiet for a while (a second by default), and once more at the stop, so
// that the last picture lasts until then. A repeat shares the pixels and costs
// the encoder almost nothing, since nothing in it changed; repeating at the
// frame rate instead would cost a full frame's encoding and conversion each
// time for no gain.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/foundation/NSError.h"
#include "platform/media/CMSampleBuffer.h"

class StillScreenFrames {
 public:
  using Deliver = std::function<void(std::shared_ptr<CVPixelBuffer> pixels, int64_t nanoseconds)>;

  explicit StillScreenFrames(std::chrono::nanoseconds quiet = std::chrono::seconds(1)) : _quiet(quiet) {}
  ~StillScreenFrames() { stop(); }

  // Starts giving frames to `deliver`; false with `error` when the system
  // refuses the thread.
  bool start(Deliver deliver, NSErrorRef& error);
  // A frame from the compositor, given at once and kept for repeats; its
  // time is moved forward when a repeat already went past it, so that times
  // only grow.
  void frame(std::shared_ptr<CVPixelBuffer> pixels, int64_t nanoseconds);
  // The source takes back the pixels it lent: the frame kept for repeats
  // becomes a copy of its own. A frame is kept lent, uncopied, until then.
  void keepOwnCopy();
  // Gives the latest frame once more, stamped now, and joins the thread;
  // nothing is given after it returns.
  void stop();

 private:
  void give(const std::shared_ptr<CVPixelBuffer>& pixels, int64_t nanoseconds);  // with `_mutex` held
  void repeatWhileQuiet();

  static constexpr int64_t kNoticeable = 50'000'000;  // nanoseconds
  const std::chrono::nanoseconds _quiet;
  std::mutex _mutex;
  std::condition_variable _wake;
  Deliver _deliver;  // empty once stopped
  bool _stopping = false;
  std::shared_ptr<CVPixelBuffer> _latest;
  int64_t _lastTime = 0;
  std::thread _thread;
};
