#pragma once
// scr-broadcast's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_apps/ShortcutKey.h"
#include "host_apps/VideoSizeChoice.h"

struct BroadcastOptions {
  std::string source = "screen";         // the test picture with --screen alone
  std::optional<double> durationSeconds;  // absent: until stopped (time paused not counted)
  std::optional<double> delaySeconds;     // a countdown before the recording begins
  double screenWidth = 390;              // points
  double screenHeight = 844;
  double screenScale = 3;                // pixels per point
  bool screenGiven = false;              // --screen was on the command line
  bool quiet = false;                    // no status line and no summary
  bool listSources = false;              // print what can be recorded, record nothing
  // Where the saved recording goes once the recorder has reported success:
  // a folder (it keeps its name there) or a new file's name. Absent: it
  // stays in the app group's recordings folder.
  std::optional<std::string> output;
  // This recording's video size (--size), frame rate (--fps) and bit rate
  // (--bitrate), in place of what is stored; absent: the stored ones.
  std::optional<VideoSizeChoice> size;
  std::optional<int64_t> fps;
  std::optional<int64_t> bitRate;
  // The screen source:
  std::string display;                   // the X11 display; empty: $DISPLAY
  struct Region {
    int width = 0, height = 0, x = 0, y = 0;
  };
  std::optional<Region> region;          // absent: the whole screen
  bool pickRegion = false;               // --region select: the user drags it on the screen
  std::optional<uint32_t> window;        // a window's id
  bool pickWindow = false;               // --window select
  bool cursor = true;                    // --no-cursor turns it off
  std::string mic = "pulse";             // pulse[:SOURCE] or none
  std::string appAudio = "pulse";        // pulse[:SOURCE] or none
  bool separateAudio = false;            // --separate-audio: no microphone mixed into the first track
  // --replay: keep only the last this many seconds, in memory, saved on
  // request (scr-host save-replay, the S key); absent: one recording file.
  std::optional<double> replaySeconds;
  bool replayKeep = false;               // a save starts where the last one ended
  bool replaySaveOnStop = false;         // the stop saves what the buffer holds
  // --stream: live streams to these servers (rtmp://, rtmps://, srt://),
  // the key of --stream-key-file already put in those that had none.
  std::vector<std::string> streams;
  bool noFile = false;  // --no-file: the streams alone, no recording file
  // --keys: keys grabbed on the X11 display that work from any window.
  struct ShortcutKeys {
    std::string togglePause = kDefaultTogglePauseKey;
    std::string stop = kDefaultStopKey;
    std::string saveReplay = kDefaultSaveReplayKey;  // grabbed only with --replay
  };
  std::optional<ShortcutKeys> keys;
  // --warn-after: how long a chosen sound source may be silent, and the
  // picture black or still from the start, before the recorder warns.
  double warnAfterSeconds = 10;
};

// --replay's bounds: the default when given without a value, and the most.
inline constexpr double kReplayDefaultSeconds = 30;
inline constexpr double kReplayMostSeconds = 600;

// Parses argv. On success returns the options; on --help prints the help to
// stdout and returns absent with `exitCode` 0; on a bad option prints a clear
// error to stderr and returns absent with `exitCode` 2.
std::optional<BroadcastOptions> parseBroadcastOptions(int argc, char** argv, int& exitCode);
