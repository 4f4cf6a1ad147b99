#pragma once
// The packets of a replay broadcast's tracks, newest last, bounded by media
// time: after each packet the video is trimmed to start at the newest key
// frame that still leaves `seconds` behind the newest packet, and the sound
// tracks to start at that same instant. So the ring holds between `seconds`
// and `seconds` plus one key-frame interval, whatever the broadcast's length.
//
// Threads: push() on the encoder threads, the rest on any; one lock guards
// everything, held for a push and for taking references to the packets.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/ffmpeg/FFmpegSupport.h"
#include "platform/media/ffmpeg/PacketTap.h"

struct ReplayTrack {
  std::shared_ptr<AVCodecParameters> parameters;
  AVRational timeBase{1, 1};
  std::string title;
  int64_t priming = 0;  // in timeBase
};

struct HeldPacket {
  std::shared_ptr<AVPacket> packet;  // a reference to the encoder's data, never a copy
  double seconds = 0;                // its presentation time
  double end = 0;                    // and where it ends
};

// What a piece is made of: every track's packets from `start` (a video key
// frame) to `end`, where the track that reaches least far ends.
struct ReplayPiece {
  std::vector<ReplayTrack> tracks;
  std::vector<std::vector<HeldPacket>> packets;
  double start = 0;
  double end = 0;
};

class ReplayRing : public PacketTap {
 public:
  explicit ReplayRing(double seconds) : _seconds(seconds) {}

  // The tracks of `output`, whose streams the encoders opened, with each
  // track's priming (the encoder's leading samples, which the writer stamps
  // from 0, see EncoderTrack::encodeFrame): the ring puts them back before
  // 0, so that every packet stands at its media time. Once, before any push.
  void setTracks(AVFormatContext* output, const std::vector<int64_t>& primingSamples) override;
  // Takes a reference to `packet`, stamped in its stream's time base.
  void push(const AVPacket* packet) override;

  // The piece from the first key frame at or after `from` (absent: the
  // ring's start) to the end; nullopt when it holds no such key frame.
  std::optional<ReplayPiece> piece(std::optional<double> from) const;

  double secondsHeld() const;
  int64_t bytesHeld() const;

 private:
  void trim();

  const double _seconds;
  mutable std::mutex _mutex;
  std::vector<ReplayTrack> _tracks;               // guarded by _mutex
  std::vector<std::deque<HeldPacket>> _packets;   // guarded by _mutex
  int _video = -1;                                // guarded by _mutex: the video track's index
  double _newest = 0;                             // guarded by _mutex
  int64_t _bytes = 0;                             // guarded by _mutex
};
