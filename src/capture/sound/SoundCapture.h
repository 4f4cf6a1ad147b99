#pragma once
// The desktop's sound as a broadcast's audio: app audio from a PulseAudio
// source (the default output's monitor: what apps play) and the microphone
// from another, each on a capture thread of its own. PipeWire's pulse server
// speaks the same.
//
// The record streams are connected and read from the moment the capture is
// opened (before the screen is set up, and through a countdown), so that the
// recording can begin with what was heard at its first instant: until the
// first picture is delivered, the last second of each stream is held; then
// what was held from the picture's time on is handed on, and everything
// after it as it comes. Blocks are of PulseRecording::kBlockFrames, stamped
// with when their first sample was taken (the stream's own timing).
// Capture never waits for delivery.
//
// Threads: open, start, stop and the destructor on one thread; the
// delivery that pictureFirst() returns on the video's thread.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
  // How long the first picture waits for the first sound.
  static constexpr std::chrono::milliseconds kFirstSoundWait{2000};
  // How much of each stream is held until the first picture.
  static constexpr int64_t kHeldNanoseconds = 1'000'000'000;

  // Opens the chosen sources and starts reading them; null with `error`
  // saying what is wrong (no sound server; a source it lacks, with the
  // ones it has).
  static std::unique_ptr<SoundCapture> open(const Options& options, NSErrorRef& error);
  ~SoundCapture();

  // The video delivery of a source that records a picture with this sound:
  // the first frame waits (at most kFirstSoundWait) until the server has
  // sent something of every stream, is delivered, and the sound is handed
  // on from its time on.
  // Called before start(); a capture whose source never calls it hands its
  // sound on from start() on.
  SampleSource::Deliver pictureFirst(SampleSource::Deliver deliver);
  // Waits until the server has sent something of every stream, at most
  // `limit`, or until `stopping`; says so when the sound is late. Later
  // calls return at once.
  void awaitFirstSound(std::chrono::milliseconds limit, const std::function<bool()>& stopping);
  // `lose` runs once when a device goes away while capturing.
  void start(SampleSource::Deliver deliver, std::function<void(NSErrorRef)> lose);
  void stop();

 private:
  struct Stream {
    std::unique_ptr<PulseRecording> recording;
    RPSampleBufferType type;
    std::string what;                    // "app audio from PulseAudio source 'NAME'", for the user
    std::deque<CMSampleBufferRef> held;  // guarded by _mutex: until the first picture
  };

  SoundCapture() = default;
  void run(Stream& stream);
  // Hands the sound on from `nanoseconds` on.
  void handOnFrom(int64_t nanoseconds);
  void lost(NSErrorRef reason);

  std::vector<std::unique_ptr<Stream>> _streams;
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _pictureBegan{false};  // the first frame of pictureFirst's delivery has come
  bool _gated = false;                     // pictureFirst was called; set before start()
  std::mutex _mutex;
  std::optional<int64_t> _handOnFrom;      // guarded by _mutex: absent while holding
  SampleSource::Deliver _deliver;          // set under _mutex before _handOnFrom
  std::function<void(NSErrorRef)> _lose;   // guarded by _mutex
  NSErrorRef _lostBeforeStart;             // guarded by _mutex
  std::atomic<bool> _awaited{false};       // the first sound was waited for once
  std::vector<std::thread> _threads;
};
