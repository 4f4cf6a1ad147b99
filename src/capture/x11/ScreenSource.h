#pragma once
// The X11 display as a broadcast: the screen at its native size (or a region
// of it, or one window), up to 60 frames a second as it changes (X11Grab),
// on a capture thread, with the desktop's sound (SoundCapture): its streams
// are connected first, and the source is open once they are heard (at most
// SoundCapture::kFirstSoundWait).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/SampleSource.h"
#include "capture/sound/SoundCapture.h"
#include "capture/x11/X11Grab.h"
#include "platform/foundation/NSError.h"

// How the host paces the X11 screen's grabbing.
struct GrabPacing {
  // Grabs a second, asked when the grabbing starts (after the source opened,
  // so that a source refused reads no settings); empty: 60.
  std::function<int()> framesPerSecond;
  // A grab that was due and left out because the writer still held the
  // frames in use: a frame lost to a busy writer. Called on the grabbing thread.
  std::function<void()> frameLeftOut;
};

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
    bool pickRegion = false;               // the user drags the region (X11RegionPicker)
    std::function<bool()> cancelled;       // a stop while the user picks
    bool cursor = true;                    // the pointer drawn into the picture
    GrabPacing pacing;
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
  void runVideo(int rate);
  // The shared-memory frames grabbed into (11 MiB each at 1170x2532): the
  // writer converts a frame before the delivery returns, so one is enough.
  // A second is added the first time a grab finds the first still held (a
  // broadcast that keeps its frames); when both are held, the grab is left
  // out.
  static constexpr int kFramesInUse = 1;
  static constexpr int kMostFramesInUse = 2;

  CGSize _size;
  std::unique_ptr<X11Grab> _video;
  std::unique_ptr<SoundCapture> _sound;
  GrabPacing _pacing;
  // Ends the broadcast for `reason`, once, unless it is being stopped.
  void lose(NSErrorRef reason);

  Deliver _deliver;
  Deliver _deliverVideo;  // _deliver, with the sound handed on from the first frame
  Ended _ended;
  std::atomic<bool> _lost{false};
  std::atomic<bool> _stopping{false};
  std::vector<std::thread> _threads;
};
