#include "host/SampleSources.h"

#include <cstdlib>

#include "capture/FileSource.h"
#include "capture/wayland/PortalSource.h"
#include "capture/x11/ScreenSource.h"
#include "capture/TestSource.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// "pulse" alone means the server's default source, or for app audio the
// monitor of its default sink: what the apps play.
SoundCapture::Options soundOf(const BroadcastOptions& options) {
  auto device = [](const std::string& option, const char* fallback) -> std::optional<std::string> {
    if (option == "none") return std::nullopt;
    return option == "pulse" ? std::string(fallback) : option.substr(6);
  };
  return {device(options.appAudio, "@DEFAULT_MONITOR@"), device(options.mic, "default")};
}

}  // namespace

bool recordsThroughPortal(const BroadcastOptions& options) {
  if (options.source == "portal") return true;
  // On a Wayland session the X11 display, if any, is XWayland's, which shows
  // only the X11 programs: the desktop is shared through its portal, unless
  // a display or an X11 region or window is asked for.
  return options.source == "screen" && options.display.empty() && !options.region && !options.window &&
         isSet("WAYLAND_DISPLAY");
}

bool recordsTheDesktop(const BroadcastOptions& options) {
  return options.source.rfind("screen", 0) == 0 || options.source == "portal";
}

std::unique_ptr<SampleSource> makeSampleSource(const BroadcastOptions& options, const std::function<bool()>& cancelled,
                                               const std::string& keptChoice, const GrabPacing& pacing,
                                               NSErrorRef& error) {
  const std::string& source = options.source;
  if (source.rfind("file:", 0) == 0) return FileSource::open(source.substr(5), error);
  if (recordsThroughPortal(options)) {
    if (options.pickRegion) {
      // A Wayland client cannot cover the screen nor learn where the
      // pointer is on it; the desktop's dialog picks a monitor or a window.
      error = NSError::make(SCRMediaErrorDomain, 0,
                            "--region select drags a rectangle on an X11 screen; on Wayland give the region as "
                            "WIDTHxHEIGHT+X+Y, or share a window with --window select");
      return nullptr;
    }
    PortalSource::Options portal;
    portal.window = options.pickWindow;
    portal.cursor = options.cursor;
    portal.restoreTokenPath = keptChoice;
    portal.cancelled = cancelled;
    portal.sound = soundOf(options);
    return PortalSource::open(portal, error);
  }
  if (source.rfind("screen", 0) == 0) {
    if (options.display.empty() && source.size() <= 7 && !isSet("DISPLAY")) {
      error = NSError::make(SCRMediaErrorDomain, 0,
                            "No screen to record: DISPLAY is not set (no X11 display) and WAYLAND_DISPLAY is not set "
                            "(no Wayland session). On X11 give --display (for example --display :0; scr-broadcast "
                            "--list-sources lists them); on Wayland run it in the desktop session, with "
                            "xdg-desktop-portal and your desktop's backend installed (xdg-desktop-portal-gnome, -kde "
                            "or -wlr). --source test records a test picture instead");
      return nullptr;
    }
    ScreenSource::Options screen;
    // screen:0, screen::0 and --display 0 all mean the display :0.
    screen.display = source.size() > 7 ? source.substr(7) : options.display;
    if (!screen.display.empty() && screen.display.find(':') == std::string::npos) screen.display = ":" + screen.display;
    if (options.region) {
      screen.region = ScreenSource::Region{options.region->width, options.region->height, options.region->x,
                                           options.region->y};
    }
    screen.window = options.window;
    screen.pickWindow = options.pickWindow;
    screen.pickRegion = options.pickRegion;
    screen.cancelled = cancelled;
    screen.cursor = options.cursor;
    screen.pacing = pacing;
    screen.sound = soundOf(options);
    return ScreenSource::open(screen, error);
  }
  return std::make_unique<TestSource>(CGSize{options.screenWidth, options.screenHeight}, options.screenScale);
}
