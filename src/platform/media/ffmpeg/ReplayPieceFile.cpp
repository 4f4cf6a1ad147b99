/*
 * Remuxes a cut of held packets into an MP4 with no re-encoding: one stream is made for each of
 * the piece's tracks, the file is begun, the tracks' packet lists are merged by presentation time,
 * and the file is ended. Stream, track and packet list are matched by index alone, so all three
 * must keep the same order.
 */
#include "platform/media/ffmpeg/ReplayPieceFile.h"

#include <chrono>
#include <cmath>

#include "platform/media/RecordingFile.h"
#include "platform/media/ffmpeg/PacketCopy.h"

namespace {

// Rounds to the nearest tick, since a time that came from ticks may return from floating point a
// hair below its own: 1.5 s at 1/90000 is 135000.
int64_t inTimeBase(double seconds, AVRational timeBase) {
  return static_cast<int64_t>(std::llround(seconds / av_q2d(timeBase)));
}

}  // namespace

bool writeReplayPiece(const ReplayPiece& piece, const std::string& path, NSErrorRef& error) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
  if (rc < 0) return failWith(error, avError("Cannot prepare '" + path + "'", rc));
  OutputContextPtr output(raw);
  for (const ReplayTrack& track : piece.tracks) {
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (!stream) return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "Cannot add a track to '" + path + "'"));
    avcodec_parameters_copy(stream->codecpar, track.parameters.get());
    // Zero lets the MP4 muxer pick its own tag for the codec.
    stream->codecpar->codec_tag = 0;
    stream->time_base = track.timeBase;
    if (!track.title.empty()) {
      av_dict_set(&stream->metadata, "title", track.title.c_str(), 0);
      av_dict_set(&stream->metadata, "handler_name", track.title.c_str(), 0);
    }
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  av_dict_set(&output->metadata, "creation_time", creationTimeText(now).c_str(), 0);
  if (!beginRegularMp4(output.get(), path, error)) return false;

  // Interleaved by time, each track moved back by the piece's start.
  std::vector<size_t> next(piece.packets.size(), 0);
  PacketPtr packet(av_packet_alloc());
  for (;;) {
    int chosen = -1;
    for (size_t t = 0; t < piece.packets.size(); ++t) {
      if (next[t] >= piece.packets[t].size()) continue;
      // The strict comparison gives equal times to the lower track index.
      if (chosen < 0 || piece.packets[t][next[t]].seconds < piece.packets[static_cast<size_t>(chosen)][next[static_cast<size_t>(chosen)]].seconds) {
        chosen = static_cast<int>(t);
      }
    }
    if (chosen < 0) break;
    const size_t t = static_cast<size_t>(chosen);
    const HeldPacket& held = piece.packets[t][next[t]++];
    // The new reference has timestamps of its own, so the shifts below leave the piece's shared
    // packet as it was.
    av_packet_ref(packet.get(), held.packet.get());
    const AVRational timeBase = piece.tracks[t].timeBase;
    // Worked out per track, in its own ticks: a start of 2 s is 180000 at 1/90000 but 96000 at
    // 1/48000.
    const int64_t shift = inTimeBase(piece.start, timeBase);
    packet->pts -= shift;
    packet->dts -= shift;
    packet->stream_index = static_cast<int>(t);
    packet->pos = -1;
    // A muxer may replace the time base asked of it when the header is written, so the stream's
    // present one is read here.
    av_packet_rescale_ts(packet.get(), timeBase, output->streams[t]->time_base);
    rc = av_interleaved_write_frame(output.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) return failWith(error, avError("Cannot write '" + path + "'", rc));
  }
  return endRegularMp4(output.get(), path, error);
}
