#pragma once
// The X11 display as a broadcast: the screen at its native size (or a region
// of it, or one window), up to 60 frames a second as it changes (x11grab),
// app audio from the default sink's
// monitor and the microphone from the default source (PulseAudio), each on a
// capture thread of its own.
//
// Audio is stamped from a steady count of samples anchored to the host clock
// at the first packet, not from each packet's arrival, which jitters; a
// capture that stalls is anchored afresh. Capture never waits for delivery:
// the recorder's intake does not block.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/broadcast/sources/SampleSource.h"
#include "platform/foundation/NSError.h"

class ScreenSource : public SampleSource {
 public:
  struct Region {
    int width = 0, height = 0, x = 0, y = 0;
  };
  struct Options {
    std::string display;                   // empty: $DISPLAY
    std::optional<Region> region;          // absent: the whole screen
    std::optional<uint32_t> window;        // a window's id instead of the screen
    bool pickWindow = false;               // the user clicks the window
    std::function<bool()> cancelled;       // a stop while the user picks
    bool cursor = true;                    // the pointer drawn into the picture
    std::optional<std::string> appAudio;   // a PulseAudio source; absent: none
    std::optional<std::string> microphone; // a PulseAudio source; absent: none
  };
  // Opens every capture; null with `error` naming what is missing.
  static std::unique_ptr<ScreenSource> open(const Options& options, NSErrorRef& error);
  ~ScreenSource() override;

  CGSize screenSize() const override { return _size; }
  double screenScale() const override { return 1; }
  void start(Deliver deliver, Ended ended) override;
  void stop() override;

  struct Capture;  // one opened device

 private:
  ScreenSource() = default;
  void runVideo(Capture& capture);
  void runAudio(Capture& capture, RPSampleBufferType type);

  CGSize _size;
  std::unique_ptr<Capture> _video;
  std::unique_ptr<Capture> _appAudio;    // absent when not chosen
  std::unique_ptr<Capture> _microphone;  // absent when not chosen
  // Ends the broadcast for `reason`, once, unless it is being stopped.
  void lose(NSErrorRef reason);

  Deliver _deliver;
  Ended _ended;
  std::atomic<bool> _lost{false};
  std::atomic<bool> _stopping{false};
  std::vector<std::thread> _threads;
};
