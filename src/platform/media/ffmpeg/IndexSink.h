#pragma once
// The output of a copy that makes only an index (see regularIndexFor).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/media/ffmpeg/FFmpegSupport.h"

// Where the muxer of an index-only copy writes: nothing is kept but what it
// writes from `keepFrom` on, the index at the trailer. Positions follow the
// muxer's seeks, so that each packet is "written" where it already lies in
// the source and the index points there.
class IndexSink {
 public:
  IndexSink() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    _io = buffer ? avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &IndexSink::write, &IndexSink::seek)
                 : nullptr;
    if (!_io) av_free(buffer);
  }
  ~IndexSink() {
    if (!_io) return;
    av_freep(&_io->buffer);
    avio_context_free(&_io);
  }
  IndexSink(const IndexSink&) = delete;
  IndexSink& operator=(const IndexSink&) = delete;

  AVIOContext* io() { return _io; }
  void keepFrom(int64_t position) { _keepFrom = position; }
  const std::string& kept() const { return _kept; }

 private:
  static constexpr int kBufferSize = 64 * 1024;

  static int write(void* opaque, uint8_t* data, int size) {
    auto* sink = static_cast<IndexSink*>(opaque);
    int64_t from = std::max(sink->_at, sink->_keepFrom), to = sink->_at + size;
    if (from < to) {
      size_t offset = static_cast<size_t>(from - sink->_keepFrom);
      if (sink->_kept.size() < offset + static_cast<size_t>(to - from)) sink->_kept.resize(offset + static_cast<size_t>(to - from));
      std::memcpy(sink->_kept.data() + offset, data + (from - sink->_at), static_cast<size_t>(to - from));
    }
    sink->_at = to;
    return size;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* sink = static_cast<IndexSink*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == SEEK_CUR) offset += sink->_at;
    else if (whence != SEEK_SET) return AVERROR(ENOSYS);  // its size too: it has none
    if (offset < 0) return AVERROR(EINVAL);
    return sink->_at = offset;
  }

  AVIOContext* _io = nullptr;
  int64_t _at = 0;
  int64_t _keepFrom = INT64_MAX;
  std::string _kept;
};
