#pragma once
// Where the encoders' packets go besides (or instead of) the recording file:
// the replay's ring, the live streams. A tap takes references to the
// packets (never copies of their data) and must not block the encoder
// threads that push them.
//
// Threads: setTracks() once, before any push; push() on the encoder threads.

#include <cstdint>
#include <vector>

#include "platform/media/ffmpeg/FFmpegSupport.h"

class PacketTap {
 public:
  virtual ~PacketTap() = default;
  // The tracks of `output`, whose streams the encoders opened, with each
  // track's priming (the encoder's leading samples, which the writer stamps
  // from 0, see EncoderTrack::encodeFrame).
  virtual void setTracks(AVFormatContext* output, const std::vector<int64_t>& primingSamples) = 0;
  // `packet` is stamped in its stream's time base, its stream_index set.
  virtual void push(const AVPacket* packet) = 0;
};
