// scr-host: plays the host app's side of the recorder's contract through the
// same shared store and session bus.
//
// Exit status: 0 success; 1 the recording failed (stop --wait) or a file
// could not be recovered; 2 a bad command line, a timeout (stop --wait), or
// no shared store.

#include <CLI/CLI.hpp>
#include <cstdio>

#include "recording/RecordingNames.h"
#include "tools/HostCommands.h"

// Control runs in three steps: the subcommands and options are declared and bound to local
// variables, the parse fills those variables, and the one chosen subcommand is handed to its run
// function, whose result becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app(
      "scr-host: the host app's side of the screen recorder.\n"
      "Writes the recording settings, shows the state, and stops a recording.\n\n"
      "Exit status: 0 success; 1 the recording failed (stop --wait) or a file could not be recovered;\n"
      "2 a bad command line, a timeout (stop --wait) or no shared store.\n",
      "scr-host");
  // Exactly one subcommand must be given. Running scr-host alone is therefore a parse error that
  // ends with 2, and the order of the tests after the parse does not matter.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("scr-host ") + SCR_VERSION);

  // The options keep references to this object and to the locals below, and the parse writes
  // through them, so they must live in this scope until the parse is done.
  SettingsArguments settings;
  auto* settingsCommand = app.add_subcommand(
      "settings", "Write the given settings; with no option, show the stored ones and what the recorder applies.\n"
                  "Example: scr-host settings --fps 25 --width 1080 --height 1920 --bitrate 4000000");
  settingsCommand->add_option("--fps", settings.fps, "Frames per second (0 or below: 30)");
  settingsCommand->add_option("--width", settings.width, "Width of the standard size in pixels");
  settingsCommand->add_option("--height", settings.height, "Height of the standard size in pixels");
  settingsCommand->add_option("--bitrate", settings.bitRate, "Average video bit rate in bits per second");
  settingsCommand->add_option("--size", settings.size,
                              "Video size of the screen, a region or a window: native (its own), 720p, 1080p or WxH");

  bool json = false;
  auto* statusCommand = app.add_subcommand("status", "Show the recording's state. Example: scr-host status --json");
  statusCommand->add_flag("--json", json, "Print one JSON object");

  // Kept as text, so that the number is read by parseStopWait and not by the parser.
  std::string wait;
  auto* stopCommand =
      app.add_subcommand("stop", "Ask the running recorder to stop. Example: scr-host stop --wait 10");
  auto* waitOption = stopCommand->add_option(
      "--wait", wait,
      "Wait up to SECONDS (0 to 86400; without a value " + std::to_string(kDefaultStopWaitSeconds) +
          ") for the outcome the shared store shows: exit 0 saved, 1 failed, 2 no answer in time");
  // Zero or one value: both "stop --wait" and "stop --wait 10" are accepted, and count() is
  // nonzero for both.
  waitOption->expected(0, 1);

  auto* recoverCommand = app.add_subcommand("recover", std::string("Save the recordings a killed recorder left in ") +
                                                          kSCRTemporaryFolder + " into " + kSCRRecordingsFolder);
  bool listJson = false;
  auto* listCommand = app.add_subcommand("list", "List the saved recordings, newest first. Example: scr-host list --json");
  listCommand->add_flag("--json", listJson, "Print one JSON array");
  auto* pauseCommand = app.add_subcommand("pause", "Pause the recording; the paused time is left out of the file");
  auto* resumeCommand = app.add_subcommand("resume", "Resume a paused recording");
  auto* toggleCommand =
      app.add_subcommand("toggle", "Pause or resume the recording: one command for a desktop's keyboard shortcut");
  auto* saveReplayCommand = app.add_subcommand(
      "save-replay", "Save what a replay broadcast (scr-broadcast --replay) holds as a recording; it goes on recording");
  auto* watchCommand =
      app.add_subcommand("watch", "Print each state change and success signal as it happens, until Ctrl-C");

  // Checked before the parse to give an unknown command its own message: "scr-host stpo" ends here
  // with 2. No argument at all, or a first one starting with '-' such as --help, goes on to the
  // parser. The names repeat those given to add_subcommand, so a new command must be added here
  // too or it is refused, and to the message below.
  const std::string first = argc > 1 ? argv[1] : "";
  if (!first.empty() && first[0] != '-' && first != "list" && first != "settings" && first != "status" && first != "stop" &&
      first != "watch" && first != "recover" && first != "pause" && first != "resume" && first != "toggle" &&
      first != "save-replay") {
    std::fprintf(stderr, "scr-host: unknown command '%s'; the commands are settings, status, stop, pause, resume, toggle, "
                 "save-replay, watch, recover and list\n"
                 "Run scr-host --help for the commands.\n", argv[1]);
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // Help and version requests are also ParseErrors in CLI11, so they must be caught before the
    // general handler, which would report them as failures.
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return 0;
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "scr-host: %s\nRun scr-host --help for the commands.\n", error.what());
    // A fixed 2 in place of CLI11's own codes, which start at 100, keeps to the documented exit
    // statuses.
    return 2;
  }
  // A subcommand converts to true when the parse met it on the command line.
  if (*settingsCommand) return runSettings(settings);
  if (*statusCommand) return runStatus(json);
  if (*stopCommand) {
    // Stays empty when --wait was not given, which is how runStop tells a plain stop from one that
    // waits.
    std::optional<double> seconds;
    if (waitOption->count()) {
      std::string problem;
      seconds = parseStopWait(wait, problem);
      // An empty result means the text was refused; this returns before runStop, so a bad wait
      // never asks the recorder to stop.
      if (!seconds) {
        std::fprintf(stderr, "scr-host: %s\nRun scr-host --help for the commands.\n", problem.c_str());
        return 2;
      }
    }
    return runStop(seconds);
  }
  if (*watchCommand) return runWatch();
  if (*recoverCommand) return runRecover();
  if (*pauseCommand) return runPause(PauseRequest::Pause);
  if (*resumeCommand) return runPause(PauseRequest::Resume);
  if (*toggleCommand) return runPause(PauseRequest::Toggle);
  if (*saveReplayCommand) return runPause(PauseRequest::SaveReplay);
  if (*listCommand) return runList(listJson);
  // Each subcommand above has its own return, so only one added without a line here would get this
  // far.
  return 2;
}
