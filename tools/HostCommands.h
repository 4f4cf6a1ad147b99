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
