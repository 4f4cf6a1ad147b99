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
#include <mutex>
#include <optional>

#include "platform/foundation/FileLock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PeriodicSync.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"
#include "platform/media/ffmpeg/PacketTap.h"

class Mp4Muxer {
 public:
  enum class State { Configuring, Writing, Finishing, Completed, Failed };

  explicit Mp4Muxer(std::string path) : _path(std::move(path)) {}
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
  // With `tap` (the live streams), every packet also goes there.
  void startWriting(OutputContextPtr context, FileLock lock, PacketTap* tap = nullptr,
                    const std::vector<int64_t>& primingSamples = {}) {
    _context = std::move(context);
    if (tap) {
      _tap = tap;
      _tap->setTracks(_context.get(), primingSamples);
    }
    _lock.emplace(std::move(lock));
    advance(State::Configuring, State::Writing);
    // The file goes to the disk about once a fragment while it takes packets.
    _sync.emplace(*_lock, [this] { return takesPackets(); });
  }
  // Takes the streams of a broadcast whose packets go to `tap` instead of
  // a file (a replay's ring, live streams without a file); Configuring -> Writing.
  void startDiverted(OutputContextPtr context, PacketTap& tap, const std::vector<int64_t>& primingSamples) {
    _context = std::move(context);
    _tap = &tap;
    _diverted = true;
    _tap->setTracks(_context.get(), primingSamples);
    advance(State::Configuring, State::Writing);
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
    if (_tap) {
      _tap->push(packet);
      if (_diverted) return true;
    }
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

  // Ends the fragment being written, so that every packet written so far is
  // in the file; the next packet starts a new one. Does nothing unless
  // writing.
  void endFragment() {
    if (state() != State::Writing) return;
    int rc;
    {
      std::lock_guard<std::mutex> guard(_mutex);
      rc = av_write_frame(_context.get(), nullptr);
    }
    if (rc < 0) fail(avError("Writing the recording '" + _path + "' failed", rc));
  }

  // Puts the file back at its path from the lock's descriptor, should its
  // name (or its folder) have been removed while it was written.
  bool restoreIfRemoved(NSErrorRef& error) {
    struct stat info {};
    if (::lstat(_path.c_str(), &info) == 0) return true;
    if (!_lock) return failWith(error, NSError::fromErrno(ENOENT, "The recording file is gone", _path));
    logWarning("the recording file '" + _path + "' was removed while recording; it is put back");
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
  const std::string _path;
  std::mutex _mutex;  // serialises writes to _context
  OutputContextPtr _context;
  PacketTap* _tap = nullptr;  // set before Writing: where packets also go
  bool _diverted = false;     // set before Writing: and only there, with no file
  mutable std::mutex _errorMutex;
  NSErrorRef _error;  // guarded by _errorMutex
  std::atomic<State> _state{State::Configuring};
  std::optional<FileLock> _lock;  // set before Writing; its descriptor syncs the file
  std::optional<PeriodicSync> _sync;  // last: it stops before the lock goes
};
