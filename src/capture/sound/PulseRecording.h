#pragma once
// One record stream from a PulseAudio source: 16-bit mono at 44100 Hz, read
// in blocks of about 50 ms. Reads wait in bounded steps, so that a stop is
// heard even from a source that has fallen silent.
//
// Threads: one thread opens, reads and closes it.

#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/sound/PulseConnection.h"
#include "platform/foundation/NSError.h"

class PulseRecording {
 public:
  static constexpr int kRate = 44100;
  static constexpr int kChannels = 1;
  // Records `device` ("default": the server's default source); null with
  // `error` ("Cannot capture WHAT: why") when the server refuses.
  static std::unique_ptr<PulseRecording> open(const std::string& device, const std::string& what, NSErrorRef& error);
  ~PulseRecording();
  PulseRecording(const PulseRecording&) = delete;
  PulseRecording& operator=(const PulseRecording&) = delete;

  // Appends the next block of samples to `into`: true with at least one
  // sample; false with nothing added once `stopping` is set, or with
  // `error` set when the source or the server went away.
  bool read(std::vector<uint8_t>& into, const std::atomic<bool>& stopping, NSErrorRef& error);

 private:
  PulseRecording() = default;
  NSErrorRef ended(const std::string& why) const;

  std::string _what;
  std::unique_ptr<PulseConnection> _connection;
  pa_stream* _stream = nullptr;
};
