/*
 * Keeps a sliding window of encoded packets and cuts pieces out of it. setTracks sizes the packet
 * lists, and until then push drops what it is given; each push then puts a packet on its track's
 * list at its media time and trims the front. Video key frames decide where the window and a piece
 * may begin, and the other tracks follow that time.
 */
#include "platform/media/ffmpeg/ReplayRing.h"

#include <algorithm>
#include <limits>

namespace {

double secondsOf(int64_t time, AVRational timeBase) { return static_cast<double>(time) * av_q2d(timeBase); }

}  // namespace

void ReplayRing::setTracks(AVFormatContext* output, const std::vector<int64_t>& primingSamples) {
  std::lock_guard<std::mutex> guard(_mutex);
  _tracks.clear();
  for (unsigned i = 0; i < output->nb_streams; ++i) {
    const AVStream* stream = output->streams[i];
    ReplayTrack track;
    // A copy of the ring's own, so the tracks do not depend on the output context; pieces share it
    // through the pointer.
    track.parameters.reset(avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    avcodec_parameters_copy(track.parameters.get(), stream->codecpar);
    track.timeBase = stream->time_base;
    if (i < primingSamples.size() && primingSamples[i] > 0 && stream->codecpar->sample_rate > 0) {
      // Samples become ticks of the stream: 1024 samples at 48000 Hz are 1024 ticks at 1/48000,
      // but 21 at 1/1000.
      track.priming = av_rescale_q(primingSamples[i], {1, stream->codecpar->sample_rate}, stream->time_base);
    }
    if (const AVDictionaryEntry* title = av_dict_get(stream->metadata, "title", nullptr, 0)) track.title = title->value;
    if (_video < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) _video = static_cast<int>(i);
    _tracks.push_back(std::move(track));
  }
  _packets.assign(_tracks.size(), {});
}

void ReplayRing::push(const AVPacket* packet) {
  // The clone has its own timestamps, so taking off the priming below does not alter the caller's
  // packet.
  std::shared_ptr<AVPacket> held(av_packet_clone(packet), [](AVPacket* p) { av_packet_free(&p); });
  if (!held) return;
  std::lock_guard<std::mutex> guard(_mutex);
  size_t index = static_cast<size_t>(packet->stream_index);
  if (index >= _packets.size()) return;
  AVRational timeBase = _tracks[index].timeBase;
  held->pts -= _tracks[index].priming;
  held->dts -= _tracks[index].priming;
  double seconds = secondsOf(held->pts, timeBase);
  double end = seconds + secondsOf(std::max<int64_t>(packet->duration, 0), timeBase);
  _bytes += packet->size;
  _packets[index].push_back({std::move(held), seconds, end});
  // Tracks may arrive out of step; the maximum keeps a late packet from moving the window back.
  _newest = std::max(_newest, seconds);
  trim();
}

void ReplayRing::trim() {
  if (_video < 0) return;
  auto& video = _packets[static_cast<size_t>(_video)];
  const double limit = _newest - _seconds;
  // The newest key frame at or before the limit becomes the start.
  size_t start = 0;
  // With 30 seconds to keep, the newest at 100 and key frames at 64, 68 and 72, the limit is 70
  // and the video will start at 68.
  for (size_t i = 0; i < video.size() && video[i].seconds <= limit; ++i) {
    if (video[i].packet->flags & AV_PKT_FLAG_KEY) start = i;
  }
  // No later key frame has reached the limit yet, so the sound stays whole as well.
  if (start == 0) return;
  for (size_t i = 0; i < start; ++i) {
    _bytes -= video.front().packet->size;
    video.pop_front();
  }
  const double cut = video.front().seconds;
  for (size_t t = 0; t < _packets.size(); ++t) {
    if (static_cast<int>(t) == _video) continue;
    auto& sound = _packets[t];
    // A packet that begins before the cut goes even if it sounds past it.
    while (!sound.empty() && sound.front().seconds < cut) {
      _bytes -= sound.front().packet->size;
      sound.pop_front();
    }
  }
}

std::optional<ReplayPiece> ReplayRing::piece(std::optional<double> from) const {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_video < 0) return std::nullopt;
  const auto& video = _packets[static_cast<size_t>(_video)];
  auto first = std::find_if(video.begin(), video.end(), [&](const HeldPacket& p) {
    return (p.packet->flags & AV_PKT_FLAG_KEY) && (!from || p.seconds >= *from);
  });
  if (first == video.end()) return std::nullopt;
  ReplayPiece piece;
  piece.tracks = _tracks;
  piece.start = first->seconds;
  // Every track ends where the one that reaches least far ends, so that
  // none goes on alone; a track that got nothing has no say.
  piece.end = std::numeric_limits<double>::max();
  for (const auto& packets : _packets) {
    // Video that ends at 12.0 and sound that ends at 11.8 give 11.8. The video has at least the
    // key frame found above, so the starting maximum is always replaced.
    if (!packets.empty()) piece.end = std::min(piece.end, std::max(packets.back().end, packets.back().seconds));
  }
  piece.packets.resize(_packets.size());
  for (size_t t = 0; t < _packets.size(); ++t) {
    for (const HeldPacket& held : _packets[t]) {
      if (held.seconds < piece.start) continue;
      if (held.seconds >= piece.end) break;
      // Shares the packet, so the piece stays valid after the ring trims it.
      piece.packets[t].push_back(held);
    }
  }
  return piece;
}

double ReplayRing::secondsHeld() const {
  std::lock_guard<std::mutex> guard(_mutex);
  if (_video < 0 || _packets[static_cast<size_t>(_video)].empty()) return 0;
  // Measured between starts, so the last packet's own length is not counted; the newest may be on
  // a sound track.
  return _newest - _packets[static_cast<size_t>(_video)].front().seconds;
}

int64_t ReplayRing::bytesHeld() const {
  std::lock_guard<std::mutex> guard(_mutex);
  // Payload sizes of what the ring holds now; trimmed packets that a piece still keeps alive are
  // not in it.
  return _bytes;
}
