/*
 * Hands frames to a callback and repeats the latest from its own thread when none has been given
 * for the quiet period. New frames, repeats and the last one at the stop all go through give under
 * one mutex, so deliveries never overlap and their times strictly grow.
 */
#include "capture/wayland/StillScreenFrames.h"

#include "capture/HostClock.h"
#include "platform/foundation/StartThread.h"

bool StillScreenFrames::start(Deliver deliver, NSErrorRef& error) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _deliver = std::move(deliver);
    _stopping = false;
  }
  if (startThread(_thread, "that keeps a still screen in the recording", [this] { repeatWhileQuiet(); }, error)) {
    return true;
  }
  std::lock_guard<std::mutex> guard(_mutex);
  _deliver = nullptr;
  return false;
}

void StillScreenFrames::frame(std::shared_ptr<CVPixelBuffer> pixels, int64_t nanoseconds) {
  std::lock_guard<std::mutex> guard(_mutex);
  give(pixels, nanoseconds);
  _latest = std::move(pixels);
  _wake.notify_all();
}

void StillScreenFrames::keepOwnCopy() {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_latest && _latest->borrowed()) _latest = CVPixelBuffer::copyOf(*_latest);
}

void StillScreenFrames::give(const std::shared_ptr<CVPixelBuffer>& pixels, int64_t nanoseconds) {
  if (!_deliver) return;
  // After a repeat stamped 120, a frame stamped 100 goes out as 121.
  if (nanoseconds <= _lastTime) nanoseconds = _lastTime + 1;
  _lastTime = nanoseconds;
  // Runs with `_mutex` held, so the callback must not call back into this object.
  _deliver(pixels, nanoseconds);
}

void StillScreenFrames::repeatWhileQuiet() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    // Worked out anew on each pass, since a frame may have come during the wait.
    const auto due = HostClock::timePoint(_lastTime) + _quiet;
    if (_latest && _lastTime > 0 && std::chrono::steady_clock::now() >= due) {
      give(_latest, HostClock::nowNanoseconds());
      continue;
    }
    if (_latest && _lastTime > 0) {
      _wake.wait_until(lock, due);
    } else {
      _wake.wait(lock);
    }
  }
}

void StillScreenFrames::stop() {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    // A repeat right after a frame would add nothing anyone sees.
    const int64_t now = HostClock::nowNanoseconds();
    if (_latest && now - _lastTime > kNoticeable) give(_latest, now);
    _deliver = nullptr;
    _stopping = true;
    _wake.notify_all();
  }
  // Outside the lock, which the thread needs to see `_stopping`.
  if (_thread.joinable()) _thread.join();
}
