#include "platform/broadcast/sources/SampleSources.h"

#include "platform/broadcast/sources/FileSource.h"
#include "platform/broadcast/sources/ScreenSource.h"
#include "platform/broadcast/sources/TestSource.h"

std::unique_ptr<SampleSource> makeSampleSource(const BroadcastOptions& options, NSErrorRef& error) {
  const std::string& source = options.source;
  if (source.rfind("file:", 0) == 0) return FileSource::open(source.substr(5), error);
  if (source.rfind("screen", 0) == 0) {
    // "pulse" alone means the server's default source, or for app audio the
    // monitor of its default sink: what the apps play.
    auto device = [](const std::string& option, const char* fallback) -> std::optional<std::string> {
      if (option == "none") return std::nullopt;
      return option == "pulse" ? std::string(fallback) : option.substr(6);
    };
    ScreenSource::Options screen;
    // screen:0 and screen::0 both mean the display :0.
    screen.display = source.size() > 7 ? source.substr(7) : "";
    if (!screen.display.empty() && screen.display.find(':') == std::string::npos) screen.display = ":" + screen.display;
    screen.appAudio = device(options.appAudio, "@DEFAULT_MONITOR@");
    screen.microphone = device(options.mic, "default");
    return ScreenSource::open(screen, error);
  }
  return std::make_unique<TestSource>(CGSize{options.screenWidth, options.screenHeight}, options.screenScale);
}
