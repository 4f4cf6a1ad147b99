/*
 * Turns argv into BroadcastOptions in three steps. CLI11 first checks the form of the source and
 * the sound devices, then the screen and duration texts are parsed here, and last come the rules
 * between options, which need the final source. Each refusal prints one reason to stderr and sets
 * exitCode to 2, while help and version set 0. On success exitCode is left as the caller had it.
 */
#include "platform/broadcast/BroadcastOptions.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <regex>

namespace {

// Shown by --help. It spells out the forms that the validators below accept, so the two have to
// change together.
constexpr const char* kDescription =
    "scr-broadcast: records a broadcast into the app group's recordings folder.\n"
    "Stop it with Ctrl-C, with `scr-host stop`, or give --duration.\n\n"
    "Sources:\n"
    "  --source test                  the built-in pattern and two tones (the default; needs nothing)\n"
    "      scr-broadcast --duration 5\n"
    "  --source file:PATH             a media file played in real time; ends with the file\n"
    "      scr-broadcast --source file:talk.mp4\n"
    "  --source screen[:DISPLAY]      the X11 display ($DISPLAY by default) with sound from PulseAudio\n"
    "      scr-broadcast --source screen:0 --mic none\n"
    "      --app-audio pulse[:SOURCE]  app audio (default: the default sink's monitor), or none\n"
    "      --mic pulse[:SOURCE]        the microphone (default: the default source), or none\n\n"
    "Examples:\n"
    "  scr-broadcast                          record the built-in test source until stopped\n"
    "  scr-broadcast --duration 5             record 5 seconds\n"
    "  scr-broadcast --screen 844x390@2       a landscape screen of 844x390 points at 2x\n";

// "WxH" or "WxH@S", each a positive number; the pixel size must stay sane.
std::string parseScreen(const std::string& text, BroadcastOptions& options) {
  // Plain decimals only: no sign, exponent or leading dot. The third group, the scale, may be
  // missing. An empty return value means success.
  static const std::regex pattern(R"(^([0-9]+(?:\.[0-9]+)?)x([0-9]+(?:\.[0-9]+)?)(?:@([0-9]+(?:\.[0-9]+)?))?$)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return "--screen must look like 390x844 or 390x844@3, not '" + text + "'";
  double width = std::stod(match[1]), height = std::stod(match[2]);
  // A missing scale counts as 1, not as the default screen's 3: 390x844 gives 390x844 pixels,
  // while 390x844@3 gives 1170x2532.
  double scale = match[3].matched ? std::stod(match[3]) : 1.0;
  if (width <= 0 || height <= 0 || scale <= 0) return "--screen needs sizes and a scale above 0, not '" + text + "'";
  // The limits apply to pixels, not points: 844x390@2 passes as 1688x780, but 4000x390@3 is
  // refused for its 12000 pixels.
  if (width * scale > 8192 || height * scale > 8192 || width * scale < 2 || height * scale < 2)
    return "--screen '" + text + "' gives " + std::to_string(std::lround(width * scale)) + "x" +
           std::to_string(std::lround(height * scale)) + " pixels; each side must be 2 to 8192 pixels";
  // Written only after every check has passed, so a refused text leaves the options as they were.
  options.screenWidth = width;
  options.screenHeight = height;
  options.screenScale = scale;
  options.screenGiven = true;
  return {};
}

// A number of seconds above 0 and at most a year; absent otherwise.
std::optional<double> parseSeconds(const std::string& text) {
  // Takes 5, 2.5 and .5, but not 5. or 1e3 or a signed number.
  static const std::regex pattern(R"(^[0-9]+(\.[0-9]+)?$|^\.[0-9]+$)");
  if (!std::regex_match(text, pattern)) return std::nullopt;
  double seconds = std::stod(text);
  // Zero fits the pattern and is refused here. The upper bound is 365 days of 86400 seconds.
  if (!(seconds > 0) || seconds > 31'536'000.0) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<BroadcastOptions> parseBroadcastOptions(int argc, char** argv, int& exitCode) {
  BroadcastOptions options;
  CLI::App app(kDescription, "scr-broadcast");
  app.set_version_flag("--version", std::string("scr-broadcast ") + SCR_VERSION);
  std::string screen;
  // Both are read as text, so that parseScreen() and parseSeconds() decide what is valid and the
  // messages can quote what was typed.
  std::string duration;
  app.add_option("--source", options.source, "Where samples come from: test, file:PATH or screen[:DISPLAY] (see Sources above)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // An empty string tells CLI11 the value is accepted. A bare "file:" is refused by the
            // length test, as it names no path.
            if (value == "test" || value == "screen" || value.rfind("screen:", 0) == 0 ||
                (value.rfind("file:", 0) == 0 && value.size() > 5))
              return {};
            return "--source must be test, file:PATH or screen[:DISPLAY], not '" + value + "'";
          },
          "SOURCE"));
  // The option is kept so that count() can tell later whether it was given at all.
  auto* durationOption = app.add_option("--duration", duration, "Stop after this many seconds, e.g. --duration 5 or 2.5");
  app.add_option("--screen", screen, "Screen size in points and pixels per point, WxH[@SCALE] (default 390x844@3)");
  // Shared by --mic and --app-audio. A bare "pulse:" has 6 characters and is refused, since no
  // source follows the colon.
  CLI::Validator audioDevice(
      [](std::string& value) -> std::string {
        if (value == "none" || value == "pulse" || (value.rfind("pulse:", 0) == 0 && value.size() > 6)) return {};
        return "must be pulse, pulse:SOURCE or none, not '" + value + "'";
      },
      "DEVICE");
  auto* micOption = app.add_option("--mic", options.mic, "Screen source: the microphone, pulse[:SOURCE] or none")
                        ->check(audioDevice);
  auto* appAudioOption =
      app.add_option("--app-audio", options.appAudio, "Screen source: app audio, pulse[:SOURCE] or none")->check(audioDevice);
  app.add_flag("--quiet", options.quiet, "No live status line and no summary; errors are still printed");
  try {
    // CLI11 reports help and version as exceptions derived from ParseError, so their handlers must
    // come before the general one, or both would end as errors with exit code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    exitCode = 0;
    return std::nullopt;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    exitCode = 0;
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "scr-broadcast: %s\nRun scr-broadcast --help for the options.\n", error.what());
    exitCode = 2;
    return std::nullopt;
  }
  // With no text the default screen stands and screenGiven stays false.
  if (!screen.empty()) {
    if (auto problem = parseScreen(screen, options); !problem.empty()) {
      std::fprintf(stderr, "scr-broadcast: %s\n", problem.c_str());
      exitCode = 2;
      return std::nullopt;
    }
  }
  if (durationOption->count()) {
    auto seconds = parseSeconds(duration);
    if (!seconds) {
      std::fprintf(stderr,
                   "scr-broadcast: --duration needs a number of seconds above 0 and at most a year (31536000), "
                   "such as --duration 5 or --duration 2.5, not '%s'\n",
                   duration.c_str());
      exitCode = 2;
      return std::nullopt;
    }
    options.durationSeconds = seconds;
  }
  // Refused rather than ignored, so nobody expects a size that the source would not use.
  if (options.screenGiven && options.source != "test") {
    std::fprintf(stderr,
                 "scr-broadcast: --screen sets the size of the built-in test source's screen; --source %s takes "
                 "its size from %s\n",
                 options.source.c_str(), options.source.rfind("file:", 0) == 0 ? "the file" : "the display");
    exitCode = 2;
    return std::nullopt;
  }
  // The validator has already limited the source, so this prefix matches just "screen" and
  // "screen:...".
  bool screenSource = options.source.rfind("screen", 0) == 0;
  // Tested by count(), not by value: "--mic pulse" equals the default and would otherwise go
  // unnoticed with a test or file source.
  if (!screenSource && (micOption->count() || appAudioOption->count())) {
    std::fprintf(stderr, "scr-broadcast: --mic and --app-audio choose the sound of --source screen only\n");
    exitCode = 2;
    return std::nullopt;
  }
  return options;
}
