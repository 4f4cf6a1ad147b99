#include "capture/x11/ScreenSource.h"
#include "platform/media/WriterLimits.h"

#include <algorithm>
#include <chrono>

#include <cstdlib>

#include "capture/SourceError.h"
#include "capture/HostClock.h"
#include "capture/x11/X11Display.h"
#include "capture/x11/X11RegionPicker.h"
#include "platform/foundation/StartThread.h"

namespace {

std::string hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

// The display asked for, else $DISPLAY; absent with `error` when neither is set.
std::optional<std::string> displayToCapture(const std::string& asked, NSErrorRef& error) {
  if (!asked.empty()) return asked;
  const char* fromEnvironment = std::getenv("DISPLAY");
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  error = NSError::make(SCRMediaErrorDomain, 0,
                        "No X11 display to capture: DISPLAY is not set. Give one with --display (for example "
                        "--display :0; scr-broadcast --list-sources lists them)");
  return std::nullopt;
}

// The grab of `window`, or of the whole screen, on `display`; null with
// `error` saying what to check.
std::unique_ptr<X11Grab> openGrab(const std::string& display, std::optional<uint32_t> window, NSErrorRef& error) {
  std::string what = window ? "window " + hex(*window) + " on the X11 display '" + display + "'"
                            : "the X11 display '" + display + "'";
  // Held while the grabber opens: an X server with no other client (a bare
  // Xvfb) resets when the grabber's connection closes and refuses new ones
  // meanwhile, so a display that is there could not be told from one that is not.
  xcb_screen_t* screen = nullptr;
  X11Connection held = connectX11(display, &screen);
  auto video = X11Grab::open(display, window, what, error);
  if (video) return video;
  if (xcb_connection_has_error(held.get()) || !screen) {
    error = sourceError(error->localizedDescription() +
                        ". Is an X server running there? Choose it with --display DISPLAY (scr-broadcast "
                        "--list-sources lists them)");
  } else if (window) {
    error = sourceError("There is no window " + hex(*window) + " on the X11 display '" + display +
                        "' (xwininfo -root -tree lists them; --window select lets you click one)");
  } else {
    error = sourceError(error->localizedDescription());
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<ScreenSource> ScreenSource::open(const Options& options, NSErrorRef& error) {
  std::unique_ptr<ScreenSource> source(new ScreenSource());
  // The sound first: its streams are heard while the screen is set up, so
  // that the recording can begin with sound.
  source->_sound = SoundCapture::open(options.sound, error);
  if (!source->_sound) return nullptr;
  std::optional<std::string> asked = displayToCapture(options.display, error);
  if (!asked) return nullptr;
  const std::string& display = *asked;
  std::optional<uint32_t> window = options.window;
  if (options.pickWindow) {
    window = pickX11Window(display, options.cancelled ? options.cancelled : [] { return false; }, error);
    if (!window) return nullptr;
  }
  std::optional<Region> region = options.region;
  if (options.pickRegion) {
    std::optional<X11Region> dragged =
        pickX11Region(display, options.cancelled ? options.cancelled : [] { return false; }, error);
    if (!dragged) return nullptr;
    region = Region{dragged->width, dragged->height, dragged->x, dragged->y};
  }
  auto video = openGrab(display, window, error);
  if (!video) return nullptr;
  if (region) {
    int width = video->width(), height = video->height();
    if (region->width < 2 || region->height < 2 || region->x + region->width > width || region->y + region->height > height) {
      error = sourceError("--region " + std::to_string(region->width) + "x" + std::to_string(region->height) + "+" +
                      std::to_string(region->x) + "+" + std::to_string(region->y) + " does not fit the " +
                      std::to_string(width) + "x" + std::to_string(height) + " screen of '" + display +
                      "': it needs a size of at least 2x2, with width+X at most " + std::to_string(width) +
                      " and height+Y at most " + std::to_string(height));
      return nullptr;
    }
    video->restrictTo({region->width, region->height, region->x, region->y});
  }
  if (std::string refusal = sourcePictureRefusal(video->width(), video->height()); !refusal.empty()) {
    error = sourceError("The screen of '" + display + "' is " + refusal + "; record a part of it with --region");
    return nullptr;
  }
  if (!video->prepareFrames(kFramesInUse, kMostFramesInUse, options.cursor, error)) {
    error = sourceError(error->localizedDescription());
    return nullptr;
  }
  source->_size = {static_cast<double>(video->width()), static_cast<double>(video->height())};
  source->_video = std::move(video);
  source->_pacing = options.pacing;
  // Before the broadcast starts (and its countdown and --duration with it):
  // a monitor sends nothing until its sink next renders, up to a player's
  // buffer later.
  source->_sound->awaitFirstSound(SoundCapture::kFirstSoundWait,
                                  options.cancelled ? options.cancelled : [] { return false; });
  return source;
}

ScreenSource::~ScreenSource() { stop(); }

void ScreenSource::start(Deliver deliver, Ended ended) {
  _deliver = std::move(deliver);
  _ended = std::move(ended);
  _stopping = false;
  _deliverVideo = _sound->pictureFirst(_deliver);
  int rate = _pacing.framesPerSecond ? std::clamp(_pacing.framesPerSecond(), 1, 60) : 60;
  NSErrorRef refused;
  if (!startThread(_threads, "that grabs the screen", [this, rate] { runVideo(rate); }, refused)) {
    lose(std::move(refused));
    return;
  }
  _sound->start(_deliver, [this](NSErrorRef reason) { lose(std::move(reason)); });
}

void ScreenSource::stop() {
  _stopping = true;
  if (_sound) _sound->stop();
  for (auto& thread : _threads) thread.join();
  _threads.clear();
}

void ScreenSource::runVideo(int rate) {
  // A grab the recording leaves out still costs the display server a copy of
  // the screen: grab as often as frames are kept, in steps that heed a stop.
  // Grab n is due n / rate seconds after the first, counted exactly, and its
  // frame is stamped when it is asked for (the display server copies the
  // screen then), on the host's clock: no frame comes early for the frame
  // pacing. Stamped when the picture had come, a quick grab after a slow one
  // (the first is slow) looked early, and the pacing left it out: a gap of
  // three frames' time at the start.
  constexpr int64_t kSecond = HostClock::kTimeScale;
  int64_t first = 0;  // when the grabs counted in `grabs` began
  int64_t grabs = 0;
  while (!_stopping) {
    const int64_t now = HostClock::nowNanoseconds();
    if (grabs > 0) {
      // Rounded up, so that no grab is due a nanosecond early.
      const int64_t next = first + (grabs * kSecond + rate - 1) / rate;
      if (now < next) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(next - now, kSecond / 20)));
        continue;
      }
      // After a stall, no burst of grabs: count again from now. The grabs
      // that were due meanwhile are lost to the recording, mostly to the
      // writer, which converts each frame on this thread.
      if (now - next >= kSecond / rate) {
        const int64_t missed = (now - next) * rate / kSecond;
        for (int64_t i = 0; i < missed && _pacing.frameLeftOut; ++i) _pacing.frameLeftOut();
        grabs = 0;
      }
    }
    if (grabs == 0) first = now;
    ++grabs;
    NSErrorRef lost;
    std::shared_ptr<CVPixelBuffer> pixels = _video->grab(lost);
    if (lost) {
      lose(std::move(lost));
      break;
    }
    if (!pixels) {
      // The writer still holds every frame: it is behind, and this one is lost to it.
      if (_pacing.frameLeftOut) _pacing.frameLeftOut();
      continue;
    }
    _deliverVideo(std::make_shared<const CMSampleBuffer>(HostClock::timeFromNanoseconds(now), std::move(pixels)),
                  RPSampleBufferTypeVideo);
  }
}

void ScreenSource::lose(NSErrorRef reason) {
  if (_stopping || _lost.exchange(true)) return;
  if (_ended) _ended(std::move(reason));
}
