#pragma once
// The sound sources a PulseAudio server (or PipeWire's pulse server) offers.

#include <optional>
#include <string>
#include <vector>

class PulseConnection;

struct PulseSource {
  std::string name;             // what --mic pulse:NAME takes
  std::string description;      // as the sound server names it
  bool monitor = false;         // the monitor of a sink: what the apps play there
  bool isDefault = false;       // the server's default source (input)
  bool isDefaultMonitor = false;  // the monitor of the server's default sink (output)
};

// The server's sources in its order; absent when no server answers within
// a few seconds.
std::optional<std::vector<PulseSource>> listPulseSources();

// The name of the monitor of the server's default sink (output): what apps
// play. Asked by name, since PipeWire's pulse server takes
// "@DEFAULT_MONITOR@" for its default input. Absent when the server has no
// default sink or does not answer within a few seconds.
std::optional<std::string> defaultMonitorName(PulseConnection& connection);
