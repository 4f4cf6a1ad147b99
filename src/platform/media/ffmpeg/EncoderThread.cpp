/*
 * Moves a fixed set of pictures round a loop between the thread that makes them and the one that
 * encodes them. freePicture takes one out of _free, submit puts it in _queued, and run encodes it
 * and returns it to _free. One mutex guards both lists, and one condition variable signals the
 * changes.
 */
#include "platform/media/ffmpeg/EncoderThread.h"

#include "platform/foundation/StartThread.h"

EncoderThread::EncoderThread(std::vector<FramePtr> pictures, Encode encode)
    : _pictures(std::move(pictures)), _encode(std::move(encode)) {
  for (const FramePtr& picture : _pictures) _free.push_back(picture.get());
}

bool EncoderThread::start(NSErrorRef& error) { return startThread(_thread, "of the video encoder", [this] { run(); }, error); }

AVFrame* EncoderThread::freePicture() {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_finishing || _free.empty()) return nullptr;
  // The one let go last: its pages are the likeliest to be in memory and in the cache.
  AVFrame* picture = _free.back();
  _free.pop_back();
  return picture;
}

bool EncoderThread::hasFreePicture() {
  std::lock_guard<std::mutex> guard(_mutex);
  return !_finishing && !_free.empty();
}

void EncoderThread::submit(AVFrame* picture, int64_t packetDuration) {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _queued.push_back({picture, packetDuration});
  }
  _changed.notify_all();
}

void EncoderThread::finish() {
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _finishing = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

bool EncoderThread::waitUntilEncoded(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(_mutex);
  // A picture being encoded has already left _queued, so an empty queue alone would report done
  // too early.
  return _changed.wait_until(lock, deadline, [this] { return _queued.empty() && !_encoding; });
}

void EncoderThread::run() {
  for (;;) {
    Queued next{};
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [this] { return _finishing || !_queued.empty(); });
      // An empty queue here means finishing, so pictures queued before finish are still encoded.
      if (_queued.empty()) return;
      next = _queued.front();
      _queued.pop_front();
      _encoding = true;
    }
    // Runs unlocked, so freePicture and submit need not wait for the encoder.
    _encode(*next.picture, next.packetDuration);
    {
      std::lock_guard<std::mutex> guard(_mutex);
      _free.push_back(next.picture);
      _encoding = false;
    }
    _changed.notify_all();
  }
}
