#pragma once
// Where a broadcast's samples come from. A source delivers video, app audio
// and microphone audio each on a thread of its own, in real time by
// presentation time, until it is stopped or runs out.

#include <functional>

#include "platform/broadcast/RPBroadcastSampleHandler.h"
#include "platform/foundation/CGGeometry.h"
#include "platform/media/CMSampleBuffer.h"

class SampleSource {
 public:
  using Deliver = std::function<void(const CMSampleBufferRef& sample, RPSampleBufferType type)>;

  virtual ~SampleSource() = default;
  // The screen in points, and pixels per point.
  virtual CGSize screenSize() const = 0;
  virtual double screenScale() const = 0;
  // Starts the delivery threads. `ended` runs once if the source runs out.
  virtual void start(Deliver deliver, std::function<void()> ended) = 0;
  // Stops delivery and joins the threads; no call of `deliver` follows.
  virtual void stop() = 0;
};
