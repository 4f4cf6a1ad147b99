#pragma once
// A Wayland desktop as a broadcast: the screen (or a window) that the user
// shares through the desktop portal, as a PipeWire stream, with the desktop's
// sound (SoundCapture). The user's choice is remembered in a restore token,
// so that the next recording starts without the dialog (the desktop asks
// again when it no longer takes the token).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/wayland/PipeWireVideo.h"
#include "capture/SampleSource.h"
#include "capture/wayland/ScreenCastPortal.h"
#include "capture/sound/SoundCapture.h"
#include "capture/wayland/StillScreenFrames.h"

class PortalSource : public SampleSource {
 public:
  struct Options {
    bool window = false;               // the user picks a window instead of a monitor
    bool cursor = true;                // the pointer drawn into the picture
    std::string restoreTokenPath;      // where the user's choice of a monitor is kept (a window's beside it,
                                       // with "-window" added); empty: nowhere
    std::function<bool()> cancelled;   // a stop while the desktop's dialog is up
    SoundCapture::Options sound;
  };
  static std::unique_ptr<PortalSource> open(const Options& options, NSErrorRef& error);
  ~PortalSource() override;

  CGSize screenSize() const override { return _video->frameSize(); }
  double screenScale() const override { return 1; }
  void start(Deliver deliver, Ended ended) override;
  void stop() override;

 private:
  PortalSource() = default;
  void lose(NSErrorRef reason);

  std::unique_ptr<ScreenCastSession> _session;
  std::unique_ptr<SoundCapture> _sound;
  StillScreenFrames _stillScreen;
  // Goes first: the still screen keeps a frame that borrows the stream's
  // buffer until the stream goes.
  std::unique_ptr<PipeWireVideo> _video;
  std::shared_ptr<CVPixelBuffer> _firstPicture;  // copied, where the stream sent none in time
  Deliver _deliver;
  Deliver _deliverVideo;  // _deliver, with the sound handed on from the first frame
  Ended _ended;
  std::atomic<bool> _lost{false};
  std::atomic<bool> _stopping{false};
};
