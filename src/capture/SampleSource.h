#pragma once
// Where a broadcast's samples come from. A source delivers video, app audio
// and microphone audio each on a thread of its own, in real time by
// presentation time, until it is stopped or runs out.

#include <functional>

#include "platform/replaykit/RPBroadcastSampleHandler.h"
#include "platform/foundation/CGGeometry.h"
#include "platform/foundation/NSError.h"
#include "platform/media/CMSampleBuffer.h"

class SampleSource {
 public:
  using Deliver = std::function<void(const CMSampleBufferRef& sample, RPSampleBufferType type)>;
  // Runs once when the source ends on its own: with no reason when it ran
  // out as planned (a file played to its end), with the reason when it was
  // lost (the display closed, a sound device went away, a read failed).
  using Ended = std::function<void(NSErrorRef reason)>;

  virtual ~SampleSource() = default;
  // The screen in points, and pixels per point.
  virtual CGSize screenSize() const = 0;
  virtual double screenScale() const = 0;
  // Starts the delivery threads. `ended` runs at most once, on a delivery
  // thread, and never after stop() began; where the system refuses a
  // delivery thread, with that reason before start() returns.
  virtual void start(Deliver deliver, Ended ended) = 0;
  // Stops delivery and joins the threads; no call of `deliver` follows.
  virtual void stop() = 0;
};
