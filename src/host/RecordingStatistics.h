#pragma once
// What the broadcast host tells the user about a recording, for the status
// line and the summary. The host owns one for the broadcast's lifetime and
// fills it by observing the services from outside (MoveNotingFileManager,
// CountingAssetWriterFactory), from its own delivery of video frames and
// from the grabs its screen source leaves out; the generic services never
// know it.
//
// Threads: the counters are read by the status line while the delivery
// thread and the writer's wrappers write them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/CMTime.h"

class RecordingStatistics {
 public:
  std::atomic<int64_t> videoFramesOffered{0};      // by the source
  std::atomic<int64_t> videoFramesAppended{0};     // taken by the writer
  // Refused because the writer's queue was full, counting only the frames
  // that the frame-rate cap would have kept: the others were not lost to it.
  // The cap is asked as if the frames lost so far had been kept, since it
  // would have counted them: a source offering twice the rate to a writer
  // that takes nothing for a second loses one second of frames at the rate,
  // not every frame offered.
  std::atomic<int64_t> videoFramesRefusedBusy{0};

  // The writer's side, noted by the counting writer.
  void noteVideoFrameRate(int64_t framesPerSecond) { _framesPerSecond.store(framesPerSecond); }
  // The video's size, as the writer was given it; "" before.
  void noteVideoSize(int width, int height) {
    std::lock_guard<std::mutex> guard(_mutex);
    _videoSize = std::to_string(width) + "x" + std::to_string(height);
  }
  std::string videoSize() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _videoSize;
  }
  void noteSessionStart(CMTime time);
  void noteVideoReadinessRefused() { _refusals.fetch_add(1, std::memory_order_relaxed); }
  void noteVideoAppend(bool taken) {
    _appendCalls.fetch_add(1, std::memory_order_relaxed);
    if (taken) videoFramesAppended.fetch_add(1, std::memory_order_relaxed);
  }

  // A sound block of `track` (1: the first sound track, apps' sound; 2: the
  // microphone's) that the writer's queue had no room for: lost from the file.
  void noteSoundBlockDropped(int track) {
    if (track < 1 || track > 2) return;
    soundBlocksDropped[track - 1].fetch_add(1, std::memory_order_relaxed);
    std::function<void()> observer;
    {
      std::lock_guard<std::mutex> guard(_mutex);
      observer = _soundDropObserver;
    }
    if (observer) observer();
  }
  std::atomic<int64_t> soundBlocksDropped[2]{};
  // Runs on the sound thread after each drop is counted; empty: none.
  void setSoundDropObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> guard(_mutex);
    _soundDropObserver = std::move(observer);
  }

  // A frame the source left out because the writer still held the frames in
  // use: offered, and lost to the busy writer.
  void noteVideoFrameLeftOut() {
    videoFramesOffered.fetch_add(1, std::memory_order_relaxed);
    videoFramesRefusedBusy.fetch_add(1, std::memory_order_relaxed);
  }

  // Runs `deliver` for one video frame at `time` and counts what became of
  // it. Called on the one thread that delivers video.
  template <typename Deliver>
  void deliverVideoFrame(CMTime time, Deliver&& deliver) {
    videoFramesOffered.fetch_add(1, std::memory_order_relaxed);
    int64_t refusalsBefore = _refusals.load(std::memory_order_relaxed);
    int64_t keptOrLost =
        _appendCalls.load(std::memory_order_relaxed) + videoFramesRefusedBusy.load(std::memory_order_relaxed);
    deliver();
    if (_refusals.load(std::memory_order_relaxed) != refusalsBefore && capWouldKeep(time, keptOrLost)) {
      videoFramesRefusedBusy.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void setWriterPath(const std::string& path);
  std::optional<std::string> writerPath();
  // Called on every successful move: a move of the written file, or of the
  // saved one, is where the recording went.
  void noteMove(const std::string& from, const std::string& to);
  std::optional<std::string> savedPath();

 private:
  // The recorder's cap keeps a frame while the frames kept so far, this one
  // included, stay within the frame rate over the time since the start.
  bool capWouldKeep(CMTime time, int64_t keptBefore);

  std::atomic<int64_t> _framesPerSecond{0};
  std::atomic<int64_t> _refusals{0};
  std::atomic<int64_t> _appendCalls{0};
  std::mutex _mutex;
  std::optional<CMTime> _sessionStart;      // guarded by _mutex
  std::optional<std::string> _writerPath;  // guarded by _mutex
  std::optional<std::string> _savedPath;   // guarded by _mutex
  std::string _videoSize;                  // guarded by _mutex
  std::function<void()> _soundDropObserver;  // guarded by _mutex
};
