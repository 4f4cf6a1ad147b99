/*
 * Gives the stream a short while to deliver a frame, then falls back to copying the monitor, and
 * logs a warning when that yields nothing either.
 */
#include "capture/wayland/FirstPicture.h"

#include <string>

#include "capture/wayland/Screencopy.h"
#include "platform/foundation/Log.h"

namespace {

constexpr std::chrono::seconds kMostCopyTime{2};

}  // namespace

std::shared_ptr<CVPixelBuffer> firstPicture(PipeWireVideo& video, bool window, bool cursor) {
  // A stream that fails ends this wait early, and the copy is still tried.
  if (video.waitForFirstFrame(kFirstFrameWait)) return nullptr;
  std::string why = "a window is not copied";
  std::shared_ptr<CVPixelBuffer> copy;
  // With no frame yet, frameSize() is the negotiated size, before any crop.
  if (!window) copy = copyOutput(video.frameSize(), cursor, kMostCopyTime, why);
  if (!copy) {
    logWarning("the desktop sends a picture only when the screen changes, and it has sent none since the start (" +
               why + "); the recording begins with the screen's first change");
  }
  return copy;
}
