#pragma once
// The level meters and the guard of one recording, for the host apps. It
// measures the samples as the file gets them (their times with the paused
// time left out), and each quarter second of the recording writes to the
// shared store the loudest sample of each sound source in it
// (kAppSoundLevelKey, kMicSoundLevelKey, when they changed) and what the
// guard finds wrong (kRecordingWarningKey, when its words changed), and
// tells `warned` the new words ("" when the trouble went). The end empties
// the warning and silences the levels.
//
// Threads: saw() on the delivery threads, serialized here; `warned` is
// called on one of them. The store queues its writes, so no delivery
// thread waits for the disk.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "host/RecordingGuard.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/replaykit/RPBroadcastSampleHandler.h"

class NSUserDefaults;

class RecordingWatch {
 public:
  static constexpr int64_t kEveryNanoseconds = 250'000'000;

  // Without a store only `warned` hears of it.
  RecordingWatch(NSUserDefaults* store, RecordingGuard::Watched watched, std::function<void(const std::string&)> warned);
  ~RecordingWatch();
  RecordingWatch(const RecordingWatch&) = delete;
  RecordingWatch& operator=(const RecordingWatch&) = delete;

  void saw(const CMSampleBuffer& sample, RPSampleBufferType type);

 private:
  void publish(int64_t at);
  void writeLevel(int which, double peak);

  NSUserDefaults* const _store;
  const std::function<void(const std::string&)> _warned;
  std::mutex _mutex;
  RecordingGuard _guard;               // guarded by _mutex
  double _peaks[2] = {0, 0};           // guarded by _mutex: since the last write
  int _written[2] = {0, 0};            // guarded by _mutex: the levels in the store
  std::string _warning;                // guarded by _mutex: the words in the store
  int64_t _nextWrite = 0;              // guarded by _mutex
  bool _began = false;                 // guarded by _mutex
  std::atomic<bool> _pictureSettled{false};  // the guard's, read without the lock
};
