/*
 * Copies two drop counters into the store, from an observer that spaces its writes and from
 * update(), which does not wait.
 */
#include "host/StoredSoundDrops.h"

#include "platform/foundation/NSUserDefaults.h"

StoredSoundDrops::StoredSoundDrops(NSUserDefaults* store, RecordingStatistics& statistics)
    : _store(store), _statistics(statistics) {
  if (!_store) return;
  // Clears an earlier broadcast's counts and matches _written, which starts at zero.
  _store->setInteger(0, kAppSoundBlocksDroppedKey);
  _store->setInteger(0, kMicSoundBlocksDroppedKey);
  _statistics.setSoundDropObserver([this] { dropped(); });
}

StoredSoundDrops::~StoredSoundDrops() {
  // The observer holds this object's pointer, so it is taken back first.
  if (_store) _statistics.setSoundDropObserver({});
}

void StoredSoundDrops::dropped() {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // With drops at 0, 100 and 300 ms, the second is written along with the third; update()
    // catches a last one. The guard ends before update() locks the same mutex.
    if (std::chrono::steady_clock::now() - _lastWrite < kEvery) return;
  }
  update();
}

void StoredSoundDrops::update() {
  if (!_store) return;
  std::lock_guard<std::mutex> guard(_mutex);
  _lastWrite = std::chrono::steady_clock::now();
  const char* keys[2] = {kAppSoundBlocksDroppedKey, kMicSoundBlocksDroppedKey};
  for (int track = 0; track < 2; ++track) {
    const int64_t count = _statistics.soundBlocksDropped[track].load(std::memory_order_relaxed);
    if (count == _written[track]) continue;
    _store->setInteger(count, keys[track]);
    _written[track] = count;
  }
}
