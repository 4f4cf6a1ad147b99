#pragma once
// The desktop's sound as a broadcast's audio: app audio from a PulseAudio
// source (the default sink's monitor: what apps play) and the microphone from
// another, each on a capture thread of its own. PipeWire's pulse server
// speaks the same.
//
// Audio is stamped from a steady count of samples anchored to the host clock
// at the first packet, not from each packet's arrival, which jitters; a
// capture that stalls is anchored afresh. Capture never waits for delivery.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/sound/PulseRecording.h"
#include "capture/SampleSource.h"

class SoundCapture {
 public:
  struct Options {
    std::optional<std::string> appAudio;    // a PulseAudio source; absent: none
    std::optional<std::string> microphone;  // a PulseAudio source; absent: none
  };
  // Opens the chosen sources; null with `error` saying what is wrong (no
  // sound server; a source it lacks, with the ones it has).
  static std::unique_ptr<SoundCapture> open(const Options& options, NSErrorRef& error);
  ~SoundCapture();

  // `lose` runs once when a device goes away while capturing.
  void start(SampleSource::Deliver deliver, std::function<void(NSErrorRef)> lose);
  void stop();

 private:
  SoundCapture() = default;
  void run(PulseRecording& capture, RPSampleBufferType type);

  std::unique_ptr<PulseRecording> _appAudio;    // absent when not chosen
  std::unique_ptr<PulseRecording> _microphone;  // absent when not chosen
  SampleSource::Deliver _deliver;
  std::function<void(NSErrorRef)> _lose;
  std::atomic<bool> _stopping{false};
  std::vector<std::thread> _threads;
};
