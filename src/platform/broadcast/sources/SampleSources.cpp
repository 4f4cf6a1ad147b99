/*
 * Turns the broadcast's options into one opened source, chosen by the prefix of the source string.
 * Only the "screen" branch translates further options, for the display, region, window, cursor and
 * sound, into ScreenSource::Options. A "file:" source needs just its path, and whatever matches
 * neither prefix gets a TestSource of the given size and scale.
 */
#include "platform/broadcast/sources/SampleSources.h"

#include "platform/broadcast/sources/FileSource.h"
#include "platform/broadcast/sources/ScreenSource.h"
#include "platform/broadcast/sources/TestSource.h"

std::unique_ptr<SampleSource> makeSampleSource(const BroadcastOptions& options, const std::function<bool()>& cancelled,
                                               NSErrorRef& error) {
  const std::string& source = options.source;
  if (source.rfind("file:", 0) == 0) return FileSource::open(source.substr(5), error);
  if (source.rfind("screen", 0) == 0) {
    // "pulse" alone means the server's default source, or for app audio the
    // monitor of its default sink: what the apps play.
    auto device = [](const std::string& option, const char* fallback) -> std::optional<std::string> {
      // "none" leaves the sound absent; otherwise "pulse:mic1" loses its first six characters and
      // becomes "mic1".
      if (option == "none") return std::nullopt;
      return option == "pulse" ? std::string(fallback) : option.substr(6);
    };
    ScreenSource::Options screen;
    // screen:0, screen::0 and --display 0 all mean the display :0.
    screen.display = source.size() > 7 ? source.substr(7) : options.display;
    if (!screen.display.empty() && screen.display.find(':') == std::string::npos) screen.display = ":" + screen.display;
    if (options.region) {
      // Region is filled by position, size before offset.
      screen.region = ScreenSource::Region{options.region->width, options.region->height, options.region->x,
                                           options.region->y};
    }
    screen.window = options.window;
    screen.pickWindow = options.pickWindow;
    screen.cancelled = cancelled;
    screen.cursor = options.cursor;
    screen.sound.appAudio = device(options.appAudio, "@DEFAULT_MONITOR@");
    screen.sound.microphone = device(options.mic, "default");
    return ScreenSource::open(screen, error);
  }
  return std::make_unique<TestSource>(CGSize{options.screenWidth, options.screenHeight}, options.screenScale);
}
