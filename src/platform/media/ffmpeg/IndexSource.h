#pragma once
// The input of a copy that makes only an index (see regularIndexFor).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/foundation/UniqueFd.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"

// A recording read for its fragments' indexes only: the demuxer seeks to
// each fragment and reads its index box, a few hundred bytes, so reads go
// through a small buffer, and the file's size, which it asks for a dozen
// times a fragment, is read once: FFmpeg's own file reading asks the system
// for the size each time and copies whole buffers.
class IndexSource {
 public:
  explicit IndexSource(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (!_fd || ::fstat(_fd.get(), &info) != 0) {
      _error = AVERROR(errno);
      return;
    }
    _size = info.st_size;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    _io = buffer ? avio_alloc_context(buffer, kBufferSize, 0, this, &IndexSource::read, nullptr, &IndexSource::seek)
                 : nullptr;
    if (!_io) av_free(buffer);
  }
  ~IndexSource() {
    if (_io) {
      av_freep(&_io->buffer);
      avio_context_free(&_io);
    }
  }
  IndexSource(const IndexSource&) = delete;
  IndexSource& operator=(const IndexSource&) = delete;

  // Null when the file cannot be read; `error` says why.
  AVIOContext* io() { return _io; }
  int error() const { return _error; }

 private:
  static constexpr int kBufferSize = 4096;

  static int read(void* opaque, uint8_t* data, int size) {
    auto* source = static_cast<IndexSource*>(opaque);
    ssize_t got;
    do got = ::pread(source->_fd.get(), data, static_cast<size_t>(size), source->_at);
    while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    source->_at += got;
    return static_cast<int>(got);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* source = static_cast<IndexSource*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return source->_size;
    if (whence == SEEK_CUR)
      offset += source->_at;
    else if (whence == SEEK_END)
      offset += source->_size;
    else if (whence != SEEK_SET)
      return AVERROR(EINVAL);
    if (offset < 0) return AVERROR(EINVAL);
    return source->_at = offset;
  }

  UniqueFd _fd;
  int _error = AVERROR(ENOMEM);
  int64_t _size = 0;
  int64_t _at = 0;
  AVIOContext* _io = nullptr;
};
