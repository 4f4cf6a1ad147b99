// What the writer benchmarks feed their writers: times in nanoseconds, 1024-
// sample blocks of a mono 44.1 kHz tone, and appends that wait, as a source
// does, until the input takes more. For one thread at a time.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/media/AVAssetWriter.h"
#include "platform/media/AVAssetWriterInput.h"
#include "platform/media/CMSampleBuffer.h"

namespace bench {

inline CMTime at(double seconds) { return CMTimeMake(std::llround(seconds * 1e9), 1'000'000'000); }

// The `block`th block of 1024 samples of a sine at `frequency`.
inline CMSampleBufferRef tone(int64_t block, double frequency) {
  AudioBlock audio;
  audio.frames = 1024;
  audio.data.resize(2048);
  auto* samples = reinterpret_cast<int16_t*>(audio.data.data());
  for (int i = 0; i < 1024; ++i) {
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * frequency * (block * 1024 + i) / 44100));
  }
  return std::make_shared<const CMSampleBuffer>(at(block * 1024 / 44100.0), std::move(audio));
}

inline void appendWaiting(AVAssetWriterInput& input, const CMSampleBufferRef& sample) {
  while (!input.isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  input.appendSampleBuffer(sample);
}

// Finishes `writer` and waits until it has.
inline void finishAndWait(AVAssetWriter& writer) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  writer.finishWritingWithCompletionHandler([&] {
    std::lock_guard<std::mutex> guard(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace bench
