#pragma once
// The X11 display as a broadcast: the screen at its native size (or a region
// of it, or one window), up to 60 frames a second as it changes (x11grab),
// on a capture thread, with the desktop's sound (SoundCapture).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/broadcast/sources/CaptureDevices.h"
#include "platform/broadcast/sources/SampleSource.h"
#include "platform/broadcast/sources/SoundCapture.h"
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
    // Grabs a second, asked when the grabbing starts (after the source
    // opened, so that a source refused reads no settings); empty: 60.
    std::function<int()> framesPerSecond;
    SoundCapture::Options sound;
  };
  // Opens every capture; null with `error` naming what is missing.
  static std::unique_ptr<ScreenSource> open(const Options& options, NSErrorRef& error);
  ~ScreenSource() override;

  CGSize screenSize() const override { return _size; }
  double screenScale() const override { return 1; }
  void start(Deliver deliver, Ended ended) override;
  void stop() override;

 private:
  ScreenSource() = default;
  void runVideo(DeviceCapture& capture, std::chrono::nanoseconds interval);
  void warmUp(DeviceCapture& capture);
  // The frames in use at once in a busy moment: one grabbed, one converted,
  // one waiting for the writer.
  static constexpr size_t kWarmFrames = 3;

  CGSize _size;
  std::unique_ptr<DeviceCapture> _video;
  std::unique_ptr<SoundCapture> _sound;
  std::function<int()> _framesPerSecond;
  // Ends the broadcast for `reason`, once, unless it is being stopped.
  void lose(NSErrorRef reason);

  Deliver _deliver;
  Ended _ended;
  std::atomic<bool> _lost{false};
  std::atomic<bool> _stopping{false};
  std::vector<std::thread> _threads;
};
