#pragma once
// The sound blocks each track lost, kept in the shared store for the host
// app's side (scr-host status): zero when the broadcast starts, then
// written after a drop (at most every kEvery, so that a writer that falls
// behind is not also kept busy by the store) and once more by update() as
// the broadcast ends.
//
// Threads: drops are noted on the sound threads; update() on any.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "host/RecordingStatistics.h"
#include "host_apps/HostContract.h"

class NSUserDefaults;

class StoredSoundDrops {
 public:
  static constexpr std::chrono::milliseconds kEvery{250};

  // Nothing is kept without a store.
  StoredSoundDrops(NSUserDefaults* store, RecordingStatistics& statistics);
  ~StoredSoundDrops();
  StoredSoundDrops(const StoredSoundDrops&) = delete;
  StoredSoundDrops& operator=(const StoredSoundDrops&) = delete;

  // Writes the counts as they stand, if they changed since last written.
  void update();

 private:
  void dropped();

  NSUserDefaults* const _store;
  RecordingStatistics& _statistics;
  std::mutex _mutex;
  int64_t _written[2] = {0, 0};                     // guarded by _mutex
  std::chrono::steady_clock::time_point _lastWrite;  // guarded by _mutex
};
