#pragma once
// The sound sources a PulseAudio server (or PipeWire's pulse server) offers.

#include <optional>
#include <string>
#include <vector>

struct PulseSource {
  std::string name;         // what --mic pulse:NAME takes
  std::string description;  // as the sound server names it
  bool monitor = false;     // the monitor of a sink: what the apps play there
  bool isDefault = false;   // the server's default source
};

// The server's sources in its order; absent when no server answers within
// a few seconds.
std::optional<std::vector<PulseSource>> listPulseSources();
