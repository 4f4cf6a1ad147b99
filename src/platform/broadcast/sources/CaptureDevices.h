#pragma once
// FFmpeg's capture devices (x11grab, PulseAudio), loaded only when the
// screen is recorded, and the sound sources that PulseAudio offers.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"

// Loads libavdevice and registers its devices, once; false with `error`
// naming the package when it is missing.
bool loadCaptureDevices(NSErrorRef& error);

struct PulseSource {
  std::string name;         // what --mic pulse:NAME takes
  std::string description;  // as the sound server names it
  bool monitor = false;     // the monitor of a sink: what the apps play there
  bool isDefault = false;   // the server's default source
};

// The sources of the PulseAudio server (or PipeWire's pulse server); absent
// when no server answers.
std::optional<std::vector<PulseSource>> listPulseSources();
