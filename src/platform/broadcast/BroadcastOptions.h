#pragma once
// scr-broadcast's command line.

#include <optional>
#include <string>
#include <vector>

struct BroadcastOptions {
  std::string source = "test";
  std::optional<double> durationSeconds;  // absent: until stopped
  double screenWidth = 390;              // points
  double screenHeight = 844;
  double screenScale = 3;                // pixels per point
  bool screenGiven = false;              // --screen was on the command line
  bool quiet = false;                    // no status line and no summary
  std::string mic = "pulse";             // screen source: pulse[:SOURCE] or none
  std::string appAudio = "pulse";        // screen source: pulse[:SOURCE] or none
};

// Parses argv. On success returns the options; on --help prints the help to
// stdout and returns absent with `exitCode` 0; on a bad option prints a clear
// error to stderr and returns absent with `exitCode` 2.
std::optional<BroadcastOptions> parseBroadcastOptions(int argc, char** argv, int& exitCode);
