#pragma once
// FFmpeg's capture devices (x11grab, PulseAudio), loaded only when the
// screen is recorded, and the sound sources that PulseAudio offers.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"

// Loads libavdevice and registers its devices, once; false with `error`
// naming the package when it is missing.
bool loadCaptureDevices(NSErrorRef& error);

// One opened capture device.
struct DeviceCapture {
  InputContextPtr input;
  std::string what;  // for messages: "the X11 display ':0'"
};

// Opens `url` with the device `format` ("x11grab", "pulse") and `settings`
// (freed here); a read in progress gives up once `stopping` is set. Null
// with `error` ("Cannot capture WHAT: ...") when the device refuses.
std::unique_ptr<DeviceCapture> openCaptureDevice(const char* format, const std::string& url, AVDictionary* settings,
                                                 const std::string& what, const std::atomic<bool>* stopping,
                                                 NSErrorRef& error);

struct PulseSource {
  std::string name;         // what --mic pulse:NAME takes
  std::string description;  // as the sound server names it
  bool monitor = false;     // the monitor of a sink: what the apps play there
  bool isDefault = false;   // the server's default source
};

// The sources of the PulseAudio server (or PipeWire's pulse server); absent
// when no server answers.
std::optional<std::vector<PulseSource>> listPulseSources();
