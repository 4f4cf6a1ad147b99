#pragma once
// The input of a copy that makes only an index (see regularIndexFor).

#include <algorithm>

#include "platform/media/ffmpeg/FFmpegSupport.h"

// The packets of a file as its demuxer's index lists them, none of them
// read: where each lies, its size, its time and whether it is a key frame,
// with a shared zeroed buffer of its size as its data. For an index-only
// copy, which needs nothing more, of a file whose presentation times are its
// decoding times (the index keeps only those); `usable` says whether it is.
class IndexedPackets {
 public:
  static bool usable(const AVFormatContext* input) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      AVStream* stream = input->streams[i];
      if (stream->codecpar->video_delay > 0) return false;  // frames reordered
      for (int k = 0; k < avformat_index_get_entries_count(stream); ++k) {
        if (avformat_index_get_entry(stream, k)->flags & AVINDEX_DISCARD_FRAME) return false;
      }
    }
    return true;
  }

  explicit IndexedPackets(const AVFormatContext* input) : _input(input), _fileEnd(input->pb ? avio_size(input->pb) : -1) {
    int largest = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      for (int k = 0; k < avformat_index_get_entries_count(input->streams[i]); ++k) {
        largest = std::max(largest, avformat_index_get_entry(input->streams[i], k)->size);
      }
    }
    _zeros = av_buffer_allocz(static_cast<size_t>(largest) + AV_INPUT_BUFFER_PADDING_SIZE);
  }
  ~IndexedPackets() { av_buffer_unref(&_zeros); }
  IndexedPackets(const IndexedPackets&) = delete;
  IndexedPackets& operator=(const IndexedPackets&) = delete;

  // Each stream's packets in turn: 0, AVERROR_EOF after the last, or an error.
  int next(AVPacket* packet) {
    if (!_zeros) return AVERROR(ENOMEM);
    for (; _stream < _input->nb_streams; ++_stream, _entry = 0) {
      AVStream* stream = _input->streams[_stream];
      if (_entry >= avformat_index_get_entries_count(stream)) continue;
      const AVIndexEntry* entry = avformat_index_get_entry(stream, _entry++);
      // A torn end: the fragment's table lists packets the file never got,
      // and an index must not point past the file.
      if (_fileEnd >= 0 && entry->pos + entry->size > _fileEnd) continue;  // the stream's next
      packet->buf = av_buffer_ref(_zeros);
      if (!packet->buf) return AVERROR(ENOMEM);
      packet->data = packet->buf->data;
      packet->size = entry->size;
      packet->pos = entry->pos;
      packet->pts = packet->dts = entry->timestamp;
      packet->duration = 0;
      packet->flags = (entry->flags & AVINDEX_KEYFRAME) ? AV_PKT_FLAG_KEY : 0;
      packet->stream_index = static_cast<int>(_stream);
      return 0;
    }
    return AVERROR_EOF;
  }

 private:
  const AVFormatContext* _input;
  const int64_t _fileEnd;  // negative: not known
  AVBufferRef* _zeros = nullptr;
  unsigned _stream = 0;
  int _entry = 0;
};
