#pragma once
// The commands of scr-host, the host app's side of the recorder's contract.
// Each returns the process's exit status.

#include <cstdint>
#include <optional>
#include <string>

struct SettingsArguments {
  std::optional<std::string> fps, width, height, bitRate;  // --fps, --width, --height, --bitrate as typed
  std::optional<std::string> size;                        // --size: the desktop's video size, kept
};

int runSettings(const SettingsArguments& arguments);
int runStatus(bool json);
// How long stop --wait waits without a value.
inline constexpr int kDefaultStopWaitSeconds = 60;
// stop --wait's SECONDS as typed ("" for none given: the default); absent,
// with `problem` set, unless a number from 0 to 86400.
std::optional<double> parseStopWait(const std::string& text, std::string& problem);
// Posts the stop request; with `waitSeconds`, waits that long for the
// outcome this app group's store shows (the success signal only says when
// to look): 0 saved (the recording reached the recordings folder), 1
// failed, 2 no outcome in time.
int runStop(std::optional<double> waitSeconds);
int runWatch();
enum class PauseRequest { Pause, Resume, Toggle, SaveReplay };
// Asks the running recorder to pause, resume, do whichever is not the case,
// or (a replay broadcast) save what it holds; 2 when no recorder is running.
int runPause(PauseRequest request);
// Saves every readable recording left in the temporary folder; 1 when one
// could not be saved.
int runRecover();
// The saved recordings, newest first, with length, size and picture size.
int runList(bool json);
