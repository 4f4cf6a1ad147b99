/*
 * Turns the command line of scr-broadcast into a BroadcastOptions, or prints the help, the version
 * or the first problem found and hands back an exit status instead. CLI11 splits the arguments and
 * copies most values into local strings; small parsers then check each string, write the result
 * into the options and return a message that is empty on success. Rules about options that clash
 * come after the single values, because they read the finished options. Apart from the environment
 * and the file system, which are only looked at here, the parsers keep no state between calls.
 */
#include "host/BroadcastOptions.h"

#include "capture/x11/X11KeyGrab.h"
#include "host/StreamOptions.h"
#include "platform/media/WriterLimits.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

// Where the recordings go, as the recorder will find it (nothing is made).
std::string recordingsFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // An XDG_DATA_HOME that is set but empty counts as unset. With HOME=/home/u and no XDG_DATA_HOME
  // the root is /home/u/.local/share. Without HOME the "~" stays a literal character, which is
  // enough here because the result is only printed in the help.
  std::string root = data && *data ? data : std::string(home ? home : "~") + "/.local/share";
  return root + "/app-groups/group.scr.recorder/record_screen";
}

// Built at run time rather than kept as a constant, because the recordings folder in the middle of
// it depends on the environment. Line breaks and indents are part of the text, so a new example
// has to be aligned by hand.
std::string description() {
  return "scr-broadcast records the screen (by default the whole of it, at its own size, with\n"
         "what apps play and the microphone mixed into the first sound track and alone in\n"
         "the second) into one MP4 file, until Ctrl-C, `scr-host stop` or --duration; the\n"
         "file is then finished and saved as Screenrecord_YYYYMMDD.mp4 in\n  " +
         recordingsFolder() +
         "\n(--output puts it elsewhere). `scr-host pause`, `resume` and `toggle`, or the\n"
         "space key here, pause it.\n\n"
         "What to record (--source):\n"
         "  screen       the desktop (the default), with what apps play and the\n"
         "               microphone: the X11 display, or on Wayland what the user\n"
         "               shares in the desktop's dialog (asked once, then remembered)\n"
         "  test         a moving test picture, a clock and two tones\n"
         "  portal       the Wayland desktop through its portal, even beside X11\n"
         "  file:PATH    a video file played in real time as the screen\n\n"
         "Examples:\n"
         "  scr-broadcast                                  the desktop until Ctrl-C\n"
         "  scr-broadcast --region 1280x720+0+0 --mic none\n"
         "                                 the top left 1280x720 pixels, no microphone\n"
         "  scr-broadcast --window select                  click the window to record\n"
         "  scr-broadcast --output ~/Videos                saved into ~/Videos when done\n"
         "  scr-broadcast --list-sources                   displays and sound sources\n"
         "  scr-broadcast --source test --duration 5       5 s of the test picture\n";
}

// Limits and defaults are spelled out here as plain text and do not follow the code: a change to a
// range or an exit status below needs the same change in these lines.
constexpr const char* kFooter =
    "SOUND is pulse (the default output's sound for --app-audio, the default input\n"
    "for --mic), pulse:SOURCE (see --list-sources) or none. --output PATH moves the\n"
    "saved recording there once it is saved (a folder keeps its name).\n\n"
    "The video of the screen, a region or a window is the picture's own size\n"
    "(native) unless --size or scr-host settings --size asks for another; a size\n"
    "is its shorter side (720p, 1080p), the longer side in the picture's\n"
    "proportions. The test picture and a file take the host app's settings\n"
    "(scr-host settings --width --height): by default 720 pixels on the picture's\n"
    "shorter side. --fps and --bitrate set this recording's, in place of the\n"
    "stored ones (scr-host settings --fps --bitrate). --screen WxH@SCALE\n"
    "gives the test picture W*SCALE x H*SCALE pixels (a phone's screen in points\n"
    "and its pixels a point).\n\n"
    "Exit status:\n"
    "  0  the recording was saved, or a stop came before it began (nothing recorded)\n"
    "  1  the recording ended with an error, also when the settings the host app\n"
    "     stored give a video the writer refuses (the error is printed and stored)\n"
    "  2  a bad command line, a size or bit rate asked for here that cannot be\n"
    "     recorded, or a source that cannot be opened; nothing was recorded or stored\n"
    "  3  the source went away while recording (the display closed, a sound device\n"
    "     left); what was recorded is saved\n";

// "WxH" or "WxH@S", each a positive number; the pixel size must stay sane.
std::string parseScreen(const std::string& text, BroadcastOptions& options) {
  // Three groups: width, height and an optional scale, each with an optional decimal part. Signs
  // and exponents do not match, so std::stod sees plain decimals only. Being static, the pattern
  // is compiled once, on the first call.
  static const std::regex pattern(R"(^([0-9]+(?:\.[0-9]+)?)x([0-9]+(?:\.[0-9]+)?)(?:@([0-9]+(?:\.[0-9]+)?))?$)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return "--screen must look like 390x844 or 390x844@3, not '" + text + "'";
  double width = std::stod(match[1]), height = std::stod(match[2]);
  // Without "@S" the third group is unmatched and a point is one pixel.
  double scale = match[3].matched ? std::stod(match[3]) : 1.0;
  // The pattern still lets "0" and "0.0" through; they are refused here with a message of their
  // own, before the pixel limits are looked at.
  if (width <= 0 || height <= 0 || scale <= 0) return "--screen needs sizes and a scale above 0, not '" + text + "'";
  // The limits hold for the product, not for the numbers typed: 390x844@3 gives 1170x2532 pixels
  // and passes, while 3000x1000@3 gives 9000 pixels of width and is refused. Rounding is for the
  // message only; the comparison uses the exact product.
  if (width * scale > 8192 || height * scale > 8192 || width * scale < 2 || height * scale < 2)
    return "--screen '" + text + "' gives " + std::to_string(std::lround(width * scale)) + "x" +
           std::to_string(std::lround(height * scale)) + " pixels; each side must be 2 to 8192 pixels";
  // Written only after every check, so a refused text leaves the options as they were. Size and
  // scale are kept apart, not multiplied.
  options.screenWidth = width;
  options.screenHeight = height;
  options.screenScale = scale;
  // Lets conflicts() tell a typed --screen from the default size, which the numbers alone could
  // not show.
  options.screenGiven = true;
  return {};
}

// "WxH+X+Y" in pixels; the screen's own size is checked when it is opened.
std::string parseRegion(const std::string& text, BroadcastOptions& options) {
  // Only the wish to pick is noted; options.region stays absent, so later checks have to test both
  // pickRegion and region.
  if (text == "select") {
    options.pickRegion = true;
    return {};
  }
  // At most five digits a number keeps each below 100000, so std::stoi cannot overflow. There is
  // no place for a sign: an offset to the left of or above the origin does not match.
  static const std::regex pattern(R"(^([0-9]{1,5})x([0-9]{1,5})\+([0-9]{1,5})\+([0-9]{1,5})$)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) {
    return "--region needs WIDTHxHEIGHT+X+Y in pixels, such as --region 1280x720+0+0, or select, not '" + text + "'";
  }
  BroadcastOptions::Region region{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4])};
  // Only the size has a lower limit; an offset of 0 is the left or top edge.
  if (region.width < 2 || region.height < 2) return "--region '" + text + "' must be at least 2x2 pixels";
  options.region = region;
  return {};
}

// A window id in decimal or 0x hex (as xwininfo prints it), or "select".
std::string parseWindow(const std::string& text, BroadcastOptions& options) {
  // As with a region, the choice is left for later and options.window stays absent. conflicts()
  // relies on that to let --source portal take "select" but not an id.
  if (text == "select") {
    options.pickWindow = true;
    return {};
  }
  static const std::regex pattern(R"(^(0x[0-9a-fA-F]{1,8}|[0-9]{1,10})$)");
  // Base 0 lets std::stoull read the 0x prefix as hexadecimal: 0x1e00007 becomes 31457287. The
  // digit limits keep the value far inside unsigned long long, and a text that does not match
  // becomes 0, so that it shares the refusal below.
  unsigned long long id = std::regex_match(text, pattern) ? std::stoull(text, nullptr, 0) : 0;
  // X11 uses 0 for "no window", so it is never a valid id. Ten decimal digits can exceed 32 bits
  // (9999999999 does), so the range is checked before the cast to uint32_t would cut the value.
  if (id == 0 || id > 0xffffffffULL) {
    return "--window needs a window id such as 0x1e00007 (xwininfo shows it) or select, not '" + text + "'";
  }
  options.window = static_cast<uint32_t>(id);
  return {};
}

// Why `path` cannot take the saved recording; empty when it can: a folder
// that exists, or a file's name that is free in a folder that exists.
std::string checkOutput(const std::string& path) {
  namespace fs = std::filesystem;
  // The overloads taking an error_code do not throw. A folder that cannot be examined therefore
  // counts as no folder and ends in one of the messages below.
  std::error_code code;
  // Has to come first: path.back() further down is undefined on an empty string.
  if (path.empty()) return "--output needs a folder or a file name";
  if (fs::is_directory(path, code)) return {};
  // A trailing slash can only mean a folder, and an existing folder was accepted just above.
  if (path.back() == '/') return "--output '" + path + "': there is no such folder";
  // symlink_status looks at the link itself, so a link whose target is gone also counts as a name
  // that is taken.
  if (fs::exists(fs::symlink_status(path, code))) {
    return "--output '" + path + "' exists already; give a folder, or a file name that is not taken";
  }
  fs::path parent = fs::path(path).parent_path();
  // A bare name such as take.mp4 has an empty parent, meaning the current folder, and needs no
  // check. For clips/take.mp4 the folder clips must exist already; it is not created.
  if (!parent.empty() && !fs::is_directory(parent, code)) {
    return "--output '" + path + "': there is no folder '" + parent.string() + "'";
  }
  return {};
}

// A whole number from `least` to `most`; absent otherwise.
std::optional<int64_t> parseWhole(const std::string& text, int64_t least, int64_t most) {
  int64_t value = 0;
  // std::from_chars skips no spaces and takes no plus sign, and it reports a value too large for
  // int64_t as an error instead of wrapping. It stops at the first character that does not fit,
  // hence the test that it reached the end: "30fps" and "29.97" are refused rather than read as 30
  // and 29.
  auto [rest, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || code != std::errc() || rest != text.data() + text.size() || value < least || value > most) {
    return std::nullopt;
  }
  return value;
}

// A number of seconds above 0 and at most a year; absent otherwise.
std::optional<double> parseSeconds(const std::string& text) {
  // Takes "5", "2.5" and ".5", but not "5.", "1e3" or a sign. The words "inf" and "nan", which
  // std::stod would accept, cannot match either.
  static const std::regex pattern(R"(^[0-9]+(\.[0-9]+)?$|^\.[0-9]+$)");
  if (!std::regex_match(text, pattern)) return std::nullopt;
  double seconds = std::stod(text);
  // A zero such as "0.0" fits the pattern and is refused here. The upper limit is 365 days of
  // 86400 seconds; callers that need a tighter one apply it to the result.
  if (!(seconds > 0) || seconds > 31'536'000.0) return std::nullopt;
  return seconds;
}

// What is wrong with options that do not go together; empty when nothing is.
std::string conflicts(const BroadcastOptions& options, bool audioGiven, bool screenControlsGiven) {
  // The tests run in order and the first problem found is the one reported. The two flags say
  // whether an option was typed, which the values cannot: --mic pulse looks the same as the
  // default.
  bool portal = options.source == "portal";
  // The prefix covers both "screen" and "screen:DISPLAY"; the portal counts as a screen too, so
  // sound options and --no-cursor are allowed with it.
  bool screenSource = options.source.rfind("screen", 0) == 0 || portal;
  // --screen alone has already switched the source to "test", so this catches a source typed
  // beside it, such as --source file:a.mp4 --screen 390x844.
  if (options.screenGiven && options.source != "test") {
    return "--screen sets the size of the test picture; --source " + options.source + " takes its size from " +
           (options.source.rfind("file:", 0) == 0 ? "the file" : "the display");
  }
  if (!screenSource && audioGiven) {
    return "--mic, --app-audio and --separate-audio choose the sound of --source screen only";
  }
  if (!screenSource && screenControlsGiven) {
    return "--display, --region, --window and --no-cursor choose what --source screen records; add --source screen";
  }
  // pickWindow is left out of this test on purpose: --window select works with the portal, whose
  // own dialog does the asking.
  if (portal && (!options.display.empty() || options.region || options.pickRegion || options.window)) {
    return "--source portal shares what the user picks in the desktop's dialog: --display, --region and --window ID "
           "are for an X11 display (--window select asks the dialog for a window)";
  }
  if ((options.region || options.pickRegion) && (options.window || options.pickWindow)) {
    return "choose either --region (a part of the screen) or --window, not both";
  }
  // "screen:" is seven characters long, so a longer source names a display itself: screen::1
  // together with --display :0 is refused, plain "screen" is not. Other sources with a --display
  // have been turned away above.
  if (!options.display.empty() && options.source.size() > 7) {
    return "the display is given twice: --source " + options.source + " and --display " + options.display;
  }
  return {};
}

}  // namespace

// Absent means the program should end with `exitCode`: 0 after the help or the version, 2 after a
// problem. On success `exitCode` is not touched. The work goes in steps: declare the options,
// parse, convert each text, then check the combinations.
std::optional<BroadcastOptions> parseBroadcastOptions(int argc, char** argv, int& exitCode) {
  BroadcastOptions options;
  CLI::App app(description(), "scr-broadcast");
  app.footer(kFooter);
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", std::string("scr-broadcast ") + SCR_VERSION);
  // CLI11 keeps references to these strings and fills them during the parse, so they must live as
  // long as `app`. Values are taken as text so that the parsers above can judge them and word the
  // errors.
  std::string screen, duration, region, window;
  auto* sourceOption = app.add_option("--source", options.source, "What to record: screen, test, portal, file:PATH")
      ->type_name("WHAT")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // A validator returns an empty string to accept. The size test asks for at least one
            // character after "file:"; whether the file exists is not checked here.
            if (value == "test" || value == "screen" || value == "portal" || value.rfind("screen:", 0) == 0 ||
                (value.rfind("file:", 0) == 0 && value.size() > 5))
              return {};
            return "--source must be test, screen, portal or file:PATH, not '" + value + "'";
          },
          ""));
  auto* durationOption =
      app.add_option("--duration", duration, "Stop after this many seconds (5, 2.5)")->type_name("SECONDS");
  std::string delay;
  auto* delayOption = app.add_option("--delay", delay, "Count down this many seconds before recording")->type_name("SECONDS");
  app.add_flag("--list-sources", options.listSources, "Print the displays and sound sources");
  auto* displayOption =
      app.add_option("--display", options.display, "Screen: the X11 display (default $DISPLAY)")
          ->type_name("DISPLAY");
  auto* regionOption =
      app.add_option("--region", region, "Screen: only this part, in pixels, or select to drag it (X11)")
          ->type_name("WxH+X+Y|select");
  auto* windowOption =
      app.add_option("--window", window, "Screen: one window, by id or by a click")
          ->type_name("ID|select");
  // The flag is negative but the option it sets is positive; it is turned round after the parse.
  bool noCursor = false;
  auto* cursorOption = app.add_flag("--no-cursor", noCursor, "Screen: leave the mouse pointer out");
  // Shared by --app-audio and --mic. "pulse:" with nothing after it is refused, as it names no
  // source.
  CLI::Validator audioDevice(
      [](std::string& value) -> std::string {
        if (value == "none" || value == "pulse" || (value.rfind("pulse:", 0) == 0 && value.size() > 6)) return {};
        return "must be pulse, pulse:SOURCE or none, not '" + value + "'";
      },
      "");
  auto* appAudioOption =
      app.add_option("--app-audio", options.appAudio,
                     "Screen: what apps play (default: pulse)")
          ->type_name("SOUND")
          ->check(audioDevice);
  auto* micOption = app.add_option("--mic", options.mic,
                                   "Screen: the microphone (default: pulse)")
                        ->type_name("SOUND")
                        ->check(audioDevice);
  app.add_option("--screen", screen,
                 "Test picture: its size (390x844@3)")
      ->type_name("WxH[@SCALE]");
  std::string size, fps, bitRate;
  auto* sizeOption = app.add_option("--size", size, "Video size: native, 720p, 1080p or WxH (default: native)")
                         ->type_name("SIZE");
  auto* fpsOption = app.add_option("--fps", fps, "Frames a second, 1 to 60 (default: the stored setting, 30)")
                        ->type_name("N");
  auto* bitRateOption = app.add_option("--bitrate", bitRate, "Video bits a second (default: the stored, 2097152)")
                            ->type_name("N");
  std::string output;
  auto* outputOption =
      app.add_option("--output", output, "Save the recording into this folder or as this file")->type_name("PATH");
  auto* separateOption = app.add_flag("--separate-audio", options.separateAudio,
                                      "Screen: the first sound track without the microphone mixed in");
  app.add_flag("--quiet", options.quiet, "No status line or summary; errors still print");
  std::string replay;
  // Zero or one value: --replay alone leaves the text empty, which later selects the default
  // length, and count() shows that the option was there.
  auto* replayOption = app.add_option("--replay", replay,
                                      "Keep only the last SECONDS (default 30, at most 600) in memory; "
                                      "`scr-host save-replay` or the S key saves them")
                           ->type_name("SECONDS")
                           ->expected(0, 1);
  auto* keepOption = app.add_flag("--replay-keep", options.replayKeep,
                                  "Replay: a save starts where the last one ended (no moment saved twice)");
  // Filled by the --key options but copied into the options only when one of the key options was
  // given; otherwise options.keys stays untouched.
  BroadcastOptions::ShortcutKeys keys;
  bool keysFlag = false;
  auto* keysOption = app.add_flag("--keys", keysFlag, "Keys that work from any window (an X11 grab, or the portal's "
                                            "GlobalShortcuts): ctrl+alt+p pauses or resumes, ctrl+alt+s stops, "
                                            "ctrl+alt+r saves the replay");
  auto* keyPauseOption = app.add_option("--key-pause", keys.togglePause, "--keys' key to pause or resume")->type_name("KEY");
  auto* keyStopOption = app.add_option("--key-stop", keys.stop, "--keys' key to stop")->type_name("KEY");
  auto* keySaveOption = app.add_option("--key-save", keys.saveReplay, "--keys' key to save the replay")->type_name("KEY");
  auto* saveOnStopOption =
      app.add_flag("--replay-save-on-stop", options.replaySaveOnStop, "Replay: the stop saves what the buffer holds");
  std::vector<std::string> streams;
  // A vector option in CLI11 would take every argument that follows it. This makes each --stream
  // take one address, so further servers need the option again.
  app.add_option("--stream", streams,
                                      "Stream live to this server too (rtmp://HOST/APP/KEY, rtmps://..., "
                                      "srt://HOST:PORT?passphrase=KEY); again for more servers")
                           ->type_name("URL")
                           ->allow_extra_args(false);
  std::string keyFile;
  auto* keyFileOption = app.add_option("--stream-key-file", keyFile,
                                       "The stream key, in a file only you can read (kept off the command line): "
                                       "an RTMP stream name, an SRT passphrase, for each --stream without one")
                            ->type_name("FILE");
  app.add_flag("--no-file", options.noFile, "Stream only: no recording file");
  std::string warnAfter;
  auto* warnAfterOption =
      app.add_option("--warn-after", warnAfter,
                     "Warn when a chosen sound has been silent, or the picture black or unchanged from the start, "
                     "this long (default 10)")
          ->type_name("SECONDS");
  // Returns the absent result itself, so that each check can report and leave in one statement.
  auto fail = [&](const std::string& problem) -> std::optional<BroadcastOptions> {
    std::fprintf(stderr, "scr-broadcast: %s\n", problem.c_str());
    exitCode = 2;
    return std::nullopt;
  };
  // Help and version arrive as exceptions derived from ParseError, so their handlers must stand
  // before the general one, or asking for help would end as an error with status 2. They print to
  // standard output, problems to standard error.
  try {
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
    return fail(std::string(error.what()) + "\nRun scr-broadcast --help for the options.");
  }
  if (!screen.empty()) {
    if (auto problem = parseScreen(screen, options); !problem.empty()) return fail(problem);
    // --screen implies the test picture, but a source that was typed is kept, and conflicts() then
    // judges the pair.
    if (!sourceOption->count()) options.source = "test";
  }
  if (sizeOption->count()) {
    std::string problem;
    options.size = parseVideoSize(size, problem);
    if (!options.size) return fail(problem);
  }
  // Left absent when not given, so that absent can mean the stored setting. The same holds for the
  // bit rate.
  if (fpsOption->count()) {
    options.fps = parseWhole(fps, 1, 60);
    if (!options.fps) return fail("--fps needs a whole number of frames a second from 1 to 60, not '" + fps + "'");
  }
  if (bitRateOption->count()) {
    // The top is the writer's own limit, so a rate above it is refused before any source is
    // opened.
    options.bitRate = parseWhole(bitRate, 1000, kWriterMaxVideoBitRate);
    if (!options.bitRate) {
      return fail("--bitrate needs a whole number of bits a second from 1000 to " +
                  std::to_string(kWriterMaxVideoBitRate) + " (2097152 is the default), not '" + bitRate + "'");
    }
  }
  if (outputOption->count()) {
    if (auto problem = checkOutput(output); !problem.empty()) return fail(problem);
    options.output = output;
  }
  if (regionOption->count()) {
    if (auto problem = parseRegion(region, options); !problem.empty()) return fail(problem);
  }
  if (windowOption->count()) {
    if (auto problem = parseWindow(window, options); !problem.empty()) return fail(problem);
  }
  options.cursor = !noCursor;
  if (durationOption->count()) {
    auto seconds = parseSeconds(duration);
    if (!seconds) {
      return fail("--duration needs a number of seconds above 0 and at most a year (31536000), such as "
                  "--duration 5 or --duration 2.5, not '" + duration + "'");
    }
    options.durationSeconds = seconds;
  }
  // parseSeconds allows up to a year; a countdown is held to an hour.
  if (delayOption->count()) {
    auto seconds = parseSeconds(delay);
    if (!seconds || *seconds > 3600) {
      return fail("--delay needs a number of seconds above 0 and at most 3600, such as --delay 3, not '" + delay + "'");
    }
    options.delaySeconds = seconds;
  }
  if (warnAfterOption->count()) {
    auto seconds = parseSeconds(warnAfter);
    if (!seconds || *seconds > 3600) {
      return fail("--warn-after needs a number of seconds above 0 and at most 3600, such as --warn-after 10, not '" +
                  warnAfter + "'");
    }
    options.warnAfterSeconds = *seconds;
  }
  if (replayOption->count()) {
    // Only an empty text selects the default. "0.5" is a valid number of seconds but falls below
    // the least of 1 and is refused.
    auto seconds = replay.empty() ? std::optional<double>(kReplayDefaultSeconds) : parseSeconds(replay);
    if (!seconds || *seconds < 1 || *seconds > kReplayMostSeconds) {
      // The numbers 1, 600 and 30 are written out here and in the option's help, so they have to
      // change together with the constants.
      return fail("--replay needs a number of seconds from 1 to 600 (30 when given alone), not '" + replay + "'");
    }
    // checkOutput() has accepted a folder or a free file name by now; of these only the folder
    // will do, since one broadcast may save several pieces.
    if (options.output && !std::filesystem::is_directory(*options.output)) {
      return fail("--replay saves each piece under a name of its own: --output must be a folder");
    }
    options.replaySeconds = seconds;
  } else if (keepOption->count() || saveOnStopOption->count()) {
    return fail("--replay-keep and --replay-save-on-stop go with --replay");
  }
  // Any one of the four options turns the keys on: --key-stop alone is enough, and the other two
  // keep their initial values. All three are checked, whichever was typed.
  if (keysOption->count() || keyPauseOption->count() || keyStopOption->count() || keySaveOption->count()) {
    for (const std::string* key : {&keys.togglePause, &keys.stop, &keys.saveReplay}) {
      std::string problem;
      if (!parseX11Key(*key, problem)) return fail("--keys: " + problem);
    }
    options.keys = keys;
  }
  // A null pointer stands for no --stream-key-file, which keeps it apart from an empty file name.
  // This must run before the tests below, which read options.streams.
  if (auto problem = takeStreams(streams, keyFileOption->count() ? &keyFile : nullptr, options.streams); !problem.empty()) {
    return fail(problem);
  }
  // CLI11 has copied the arguments into strings and takeStreams has read those, so nothing after
  // this point in the function needs argv.
  hideStreamKeys(argc, argv);
  // Together with the test two steps down this also keeps --no-file from meeting --replay: it
  // needs a stream, and a stream excludes the replay.
  if (options.noFile && options.streams.empty()) return fail("--no-file streams only: give a --stream");
  if (options.noFile && options.output) return fail("--no-file writes no recording for --output to place");
  if (!options.streams.empty() && options.replaySeconds) {
    return fail("--stream goes with a recording file or --no-file, not with --replay");
  }
  bool audioGiven = micOption->count() || appAudioOption->count() || separateOption->count();
  bool screenControlsGiven = displayOption->count() || regionOption->count() || windowOption->count() || cursorOption->count();
  // Last, because it needs the final source, which --screen may have changed, and the region and
  // window already parsed.
  if (auto problem = conflicts(options, audioGiven, screenControlsGiven); !problem.empty()) return fail(problem);
  return options;
}
