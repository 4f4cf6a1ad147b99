#pragma once
// The output file shared by the encoder threads: packets are written under
// one lock, and the first failure is kept (sticky) for `error`.

#include <atomic>
#include <mutex>

#include "platform/media/ffmpeg/FFmpegSupport.h"

class Mp4Muxer {
 public:
  explicit Mp4Muxer(std::string path) : _path(std::move(path)) {}

  const std::string& path() const { return _path; }
  AVFormatContext* context() { return _context.get(); }
  void adopt(OutputContextPtr context) { _context = std::move(context); }

  // Writes a packet stamped in `timeBase` to `stream`; false once the file has
  // failed. Any encoder thread.
  bool write(AVPacket* packet, AVRational timeBase, AVStream* stream) {
    if (failed()) return false;
    av_packet_rescale_ts(packet, timeBase, stream->time_base);
    packet->stream_index = stream->index;
    std::lock_guard<std::mutex> guard(_mutex);
    int rc = av_write_frame(_context.get(), packet);
    if (rc < 0) fail(avError("Writing the recording '" + _path + "' failed", rc));
    return rc >= 0;
  }

  // Keeps the first failure; later ones add nothing.
  void fail(NSErrorRef error) {
    std::lock_guard<std::mutex> guard(_errorMutex);
    if (!_error) _error = std::move(error);
    _failed.store(true, std::memory_order_release);
  }
  bool failed() const { return _failed.load(std::memory_order_acquire); }
  NSErrorRef error() const {
    std::lock_guard<std::mutex> guard(_errorMutex);
    return _error;
  }

 private:
  const std::string _path;
  std::mutex _mutex;  // serialises writes to _context
  OutputContextPtr _context;
  mutable std::mutex _errorMutex;
  NSErrorRef _error;                 // guarded by _errorMutex
  std::atomic<bool> _failed{false};  // read on every append to refuse early
};
