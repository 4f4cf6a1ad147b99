#include "platform/media/ffmpeg/PacketCopy.h"

#include <algorithm>
#include <cmath>

InputContextPtr openRecording(const std::string& source, AVIOContext* io, NSErrorRef& error) {
  quietFFmpegLog();
  AVFormatContext* raw = nullptr;
  if (io) {
    raw = avformat_alloc_context();
    if (!raw) return (error = avError("Cannot read the recording '" + source + "'", AVERROR(ENOMEM)), nullptr);
    raw->pb = io;
    // Marks `io` as the caller's: closing the context leaves it open, so whoever made it must free
    // it, and only after the context.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // On failure the context is freed.
  int rc = avformat_open_input(&raw, source.c_str(), nullptr, nullptr);
  if (rc < 0) return (error = avError("Cannot read the recording '" + source + "'", rc), nullptr);
  return InputContextPtr(raw);
}

namespace {

// A file cut short lists, in its last fragment's table, packets it never got;
// reading one fails as the file's end does, and the reader passes over it.
// What the other tracks did get after them is still read. A fragment is a
// second long: this is more packets than one lists.
constexpr int kMostMissingInARow = 1000;

}  // namespace

OutputContextPtr outputLike(AVFormatContext* input, const std::string& source, const std::string& destination,
                            NSErrorRef& error) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", destination.c_str());
  if (rc < 0) return (error = avError("Cannot prepare '" + destination + "'", rc), nullptr);
  OutputContextPtr output(raw);
  bool hasVideo = false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* in = input->streams[i];
    hasVideo = hasVideo || in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out) return (error = avError("Cannot add a track to '" + destination + "'", AVERROR(ENOMEM)), nullptr);
    rc = avcodec_parameters_copy(out->codecpar, in->codecpar);
    if (rc < 0) return (error = avError("Cannot copy a track", rc), nullptr);
    // A tag belongs to the container it came from; 0 lets the MP4 muxer choose one it accepts.
    out->codecpar->codec_tag = 0;
    // Only a wish: writing the header may change it, which is why writeHeld reads the output's
    // time base at each write.
    out->time_base = in->time_base;
    // The tracks keep the names players list them by.
    for (const char* key : {"title", "handler_name"}) {
      if (const AVDictionaryEntry* entry = av_dict_get(in->metadata, key, nullptr, 0)) {
        av_dict_set(&out->metadata, key, entry->value, 0);
      }
    }
  }
  if (!hasVideo) return (error = NSError::make(SCRMediaErrorDomain, 0, "'" + source + "' holds no video"), nullptr);
  // The time the recording began travels with it.
  if (const AVDictionaryEntry* created = av_dict_get(input->metadata, "creation_time", nullptr, 0)) {
    av_dict_set(&output->metadata, "creation_time", created->value, 0);
  }
  return output;
}

bool beginRegularMp4(AVFormatContext* output, const std::string& destination, NSErrorRef& error) {
  int rc = avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return failWith(error, avError("Cannot create '" + destination + "'", rc));
  AVDictionary* options = nullptr;
  // The index is complete only at the trailer, so the muxer then moves the media to make room
  // before it; finishing a long recording therefore takes a second pass over the file.
  av_dict_set(&options, "movflags", "+faststart", 0);
  rc = avformat_write_header(output, &options);
  // The muxer leaves the options it did not take in the dictionary, so it is freed before the
  // result is looked at.
  av_dict_free(&options);
  if (rc < 0) return failWith(error, avError("Cannot write '" + destination + "'", rc));
  return true;
}

bool endRegularMp4(AVFormatContext* output, const std::string& destination, NSErrorRef& error) {
  int rc = av_write_trailer(output);
  if (rc < 0) return failWith(error, avError("Cannot complete '" + destination + "'", rc));
  // Closing flushes what is still buffered, so a full disk may show only here.
  rc = avio_closep(&output->pb);
  if (rc < 0) return failWith(error, avError("Cannot close '" + destination + "'", rc));
  return true;
}

bool copyToRegularMp4(AVFormatContext* input, const std::string& source, const std::string& destination,
                      const std::vector<int64_t>& primingSamples, const PacketFilter& leaveOut, bool tornEndIsTheEnd,
                      double* seconds, NSErrorRef& error) {
  OutputContextPtr output = outputLike(input, source, destination, error);
  if (!output || !beginRegularMp4(output.get(), destination, error)) return false;
  HeldPackets held(input, output.get(), [&](AVPacket* packet) {
    packet->pos = -1;
    // The muxer takes the packet's data and leaves the packet blank.
    return av_interleaved_write_frame(output.get(), packet);
  }, primingSamples);
  PacketPtr packet(av_packet_alloc());
  int rc, failedInARow = 0;
  while ((rc = av_read_frame(input, packet.get())) >= 0 ||
         (tornEndIsTheEnd && ++failedInARow < kMostMissingInARow)) {
    if (rc < 0) continue;
    failedInARow = 0;
    const AVStream& in = *input->streams[packet->stream_index];
    if (leaveOut && leaveOut(*packet, in)) {
      av_packet_unref(packet.get());
      continue;
    }
    shiftPriming(*packet, in, primingSamples);
    if (int written = held.hold(packet.get()); written < 0) {
      return failWith(error, avError("Cannot write '" + destination + "'", written));
    }
  }
  if (int written = held.flush(); written < 0) return failWith(error, avError("Cannot write '" + destination + "'", written));
  if (rc != AVERROR_EOF && !(tornEndIsTheEnd && held.count() > 0)) {
    return failWith(error, avError("Cannot read the recording '" + source + "'", rc));
  }
  if (held.count() == 0) return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "'" + source + "' holds no media"));
  if (!endRegularMp4(output.get(), destination, error)) return false;
  if (seconds) *seconds = held.end();
  return true;
}

// With 1024 priming samples at 48000 Hz and a time base of 1/48000, a packet at 0 moves to -1024;
// at 1/1000 the shift rounds to 21. A track without a sample rate, such as video, stays where it
// is.
void shiftPriming(AVPacket& packet, const AVStream& in, const std::vector<int64_t>& primingSamples) {
  size_t index = static_cast<size_t>(packet.stream_index);
  if (index >= primingSamples.size() || primingSamples[index] <= 0 || in.codecpar->sample_rate <= 0) return;
  int64_t shift = av_rescale_q(primingSamples[index], {1, in.codecpar->sample_rate}, in.time_base);
  packet.pts -= shift;
  packet.dts -= shift;
}

HeldPackets::HeldPackets(AVFormatContext* input, AVFormatContext* output, Write write,
                         const std::vector<int64_t>& primingSamples)
    : _input(input),
      _output(output),
      _write(std::move(write)),
      _held(input->nb_streams),
      _holding(input->nb_streams, false),
      _lastDuration(input->nb_streams, 0),
      _shift(input->nb_streams, 0) {
  for (auto& slot : _held) slot.reset(av_packet_alloc());
  for (unsigned i = 0; i < input->nb_streams && i < primingSamples.size(); ++i) {
    const AVStream* in = input->streams[i];
    if (primingSamples[i] > 0 && in->codecpar->sample_rate > 0) {
      _shift[i] = av_rescale_q(primingSamples[i], {1, in->codecpar->sample_rate}, in->time_base);
    }
  }
}

int HeldPackets::hold(AVPacket* packet) {
  size_t index = static_cast<size_t>(packet->stream_index);
  ++_count;
  int written = _holding[index] ? writeHeld(index, packet->dts) : 0;
  // The move overwrites the slot without releasing it, so the packet held before must have been
  // written, and left blank, by now.
  av_packet_move_ref(_held[index].get(), packet);
  _holding[index] = true;
  return written;
}

int HeldPackets::flush() {
  auto hasLength = [&](size_t index) { return _held[index]->duration > 0 || _lastDuration[index] > 0; };
  // Say the audio ends at 5 s and the video has a single frame at 0: the first pass writes the
  // audio and sets the end to 5, from which the second gives the frame its 5 s.
  for (bool withLength : {true, false}) {
    for (size_t index = 0; index < _held.size(); ++index) {
      if (!_holding[index] || hasLength(index) != withLength) continue;
      if (int written = writeHeld(index, AV_NOPTS_VALUE); written < 0) return written;
    }
  }
  return 0;
}

int64_t HeldPackets::lastPacketEnd(size_t index) const {
  // A track's last packet lasts until the track's end, which the fragments
  // tell: a still screen's last frame may hold for long, and a sound
  // track's last block is short of a whole one. But a track's only packet
  // lasts until the copy's end (see writeHeld).
  const AVStream* in = _input->streams[index];
  const AVMediaType type = in->codecpar->codec_type;
  if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) || _lastDuration[index] <= 0 || in->duration <= 0) {
    return AV_NOPTS_VALUE;
  }
  const int64_t end = (in->start_time != AV_NOPTS_VALUE ? in->start_time : 0) + in->duration - _shift[index];
  // Sound comes in blocks of one length: a last one longer than the one
  // before is a torn end's, whose table lists blocks the file never got.
  const int64_t pts = _held[index]->pts;
  if (type == AVMEDIA_TYPE_AUDIO && (pts == AV_NOPTS_VALUE || end - pts > _lastDuration[index])) return AV_NOPTS_VALUE;
  return end;
}

int HeldPackets::writeHeld(size_t index, int64_t nextDts) {
  AVPacket* packet = _held[index].get();
  AVStream* in = _input->streams[index];
  if (packet->duration <= 0) {
    const int64_t end = nextDts == AV_NOPTS_VALUE ? lastPacketEnd(index) : AV_NOPTS_VALUE;
    if (nextDts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && nextDts > packet->dts) {
      packet->duration = nextDts - packet->dts;
    } else if (end != AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE && end > packet->pts) {
      packet->duration = end - packet->pts;
    } else {
      packet->duration = _lastDuration[index];
    }
  }
  // A track's only packet (a recorder killed after its first frame) lasts
  // until the copy's end; without a length no player would show it.
  if (packet->duration <= 0 && packet->pts != AV_NOPTS_VALUE) {
    packet->duration = std::max<int64_t>(1, std::llround(_end / av_q2d(in->time_base)) - packet->pts);
  }
  _lastDuration[index] = packet->duration;
  if (packet->pts != AV_NOPTS_VALUE) _end = std::max(_end, (packet->pts + packet->duration) * av_q2d(in->time_base));
  av_packet_rescale_ts(packet, in->time_base, _output->streams[index]->time_base);
  _holding[index] = false;
  return _write(packet);
}
