#pragma once
// The output file shared by the encoder threads, and the writer's one state.
// Packets are written under one lock. The state only moves forward:
//   Configuring -> Writing -> Finishing -> Completed,
// and a failure, from any state, is sticky: the first error is kept for
// `error`, and every gate (a sample offered, a sample encoded, a packet
// written, the finish) refuses from then on.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/FileLock.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"

class Mp4Muxer {
 public:
  enum class State { Configuring, Writing, Finishing, Completed, Failed };

  explicit Mp4Muxer(std::string path) : _path(std::move(path)) {}
  ~Mp4Muxer() {
    {
      std::lock_guard<std::mutex> guard(_syncMutex);
      _closing = true;
    }
    _syncWake.notify_all();
    if (_syncer.joinable()) _syncer.join();
  }
  Mp4Muxer(const Mp4Muxer&) = delete;
  Mp4Muxer& operator=(const Mp4Muxer&) = delete;

  const std::string& path() const { return _path; }
  AVFormatContext* context() { return _context.get(); }

  State state() const { return _state.load(std::memory_order_acquire); }
  bool failed() const { return state() == State::Failed; }
  // The file takes packets while it is written and while it is finished.
  bool takesPackets() const {
    State now = state();
    return now == State::Writing || now == State::Finishing;
  }

  // Takes the opened file and the lock held on it; Configuring -> Writing.
  void startWriting(OutputContextPtr context, FileLock lock) {
    _context = std::move(context);
    _lock.emplace(std::move(lock));
    advance(State::Configuring, State::Writing);
    _syncer = std::thread([this] { syncWhileWritten(); });
  }
  // Moves from `from` to `to`; false, changing nothing, when the state was
  // another (a failed writer stays failed). Gives the state found.
  bool advance(State from, State to, State* found = nullptr) {
    bool moved = _state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    if (found) *found = from;
    return moved;
  }

  // Writes a packet stamped in `timeBase` to `stream`; false once the file
  // takes no more packets. Any encoder thread.
  bool write(AVPacket* packet, AVRational timeBase, AVStream* stream) {
    if (!takesPackets()) return false;
    av_packet_rescale_ts(packet, timeBase, stream->time_base);
    packet->stream_index = stream->index;
    int rc;
    {
      std::lock_guard<std::mutex> guard(_mutex);
      // The plain write, not the interleaving one: a track that gets no
      // sample (a silent microphone) must not hold the others' packets back.
      rc = av_write_frame(_context.get(), packet);
    }
    if (rc < 0) {
      fail(avError("Writing the recording '" + _path + "' failed", rc));
      return false;
    }
    return true;
  }

  // Puts the file back at its path from the lock's descriptor, should its
  // name (or its folder) have been removed while it was written.
  bool restoreIfRemoved(NSErrorRef& error) {
    struct stat info {};
    if (::lstat(_path.c_str(), &info) == 0) return true;
    if (!_lock) return failWith(error, NSError::fromErrno(ENOENT, "The recording file is gone", _path));
    std::fprintf(stderr, "warning: the recording file '%s' was removed while recording; it is put back\n",
                 _path.c_str());
    return _lock->copyTo(_path, error);
  }

  // Keeps the first failure; later ones add nothing.
  void fail(NSErrorRef error) {
    {
      std::lock_guard<std::mutex> guard(_errorMutex);
      if (!_error) _error = std::move(error);
    }
    _state.store(State::Failed, std::memory_order_release);
  }
  NSErrorRef error() const {
    std::lock_guard<std::mutex> guard(_errorMutex);
    return _error;
  }

 private:
  // About once a fragment the file goes to the disk, so that a power cut
  // loses at most a couple of seconds: on a thread of its own, so that no
  // encoder waits for a busy disk (a sync can take a second while another
  // program writes) and holds the screen's frames meanwhile.
  void syncWhileWritten() {
    std::unique_lock<std::mutex> guard(_syncMutex);
    while (!_syncWake.wait_for(guard, kSyncInterval, [this] { return _closing; })) {
      if (!takesPackets()) continue;
      guard.unlock();
      _lock->sync();
      guard.lock();
    }
  }

  static constexpr std::chrono::steady_clock::duration kSyncInterval = std::chrono::seconds(1);

  const std::string _path;
  std::mutex _mutex;  // serialises writes to _context
  OutputContextPtr _context;
  mutable std::mutex _errorMutex;
  NSErrorRef _error;  // guarded by _errorMutex
  std::atomic<State> _state{State::Configuring};
  std::optional<FileLock> _lock;  // set before Writing; its descriptor syncs the file
  std::mutex _syncMutex;
  std::condition_variable _syncWake;
  bool _closing = false;  // guarded by _syncMutex
  std::thread _syncer;
};
