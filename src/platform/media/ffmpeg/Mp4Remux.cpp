#include "platform/media/ffmpeg/Mp4Remux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/media/ffmpeg/FFmpegSupport.h"
#include "platform/media/ffmpeg/IndexSink.h"
#include "platform/media/ffmpeg/IndexSource.h"
#include "platform/media/ffmpeg/IndexedPackets.h"
#include "platform/media/ffmpeg/Mp4Boxes.h"
#include "platform/media/ffmpeg/Mp4IndexRoom.h"

namespace {

struct CopyOptions {
  std::vector<int64_t> primingSamples;  // per stream
  bool primingFromCodec = false;        // AAC streams: the encoder's 1024 samples
  bool stopAtDamage = false;            // a torn end is the end
  double* seconds = nullptr;            // out: the length of the copy
  std::string* index = nullptr;         // when set: only the index, out (see regularIndexFor)
};

// What FFmpeg's AAC encoder, which wrote our files, puts before the audio.
constexpr int64_t kAacEncoderPriming = 1024;

// True when the MP4 file at `path` has a movie fragment at its top level: a
// file written while recording, whose priming was not yet put before 0.
bool isFragmentedMp4(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<Mp4Box> boxes = topLevelBoxes(fd);
  ::close(fd);
  return std::any_of(boxes.begin(), boxes.end(), [](const Mp4Box& box) { return box.is("moof"); });
}

// A packet that was torn (a file cut short mid-packet) or whose H.264 units
// do not fill it exactly: players fail on it, so a recovery leaves it out.
bool isDamaged(const AVPacket& packet, const AVCodecParameters& codec) {
  if (packet.flags & AV_PKT_FLAG_CORRUPT) return true;
  if (codec.codec_id != AV_CODEC_ID_H264 || codec.extradata_size < 5 || codec.extradata[0] != 1) return false;
  int lengthSize = (codec.extradata[4] & 3) + 1;
  int64_t at = 0;
  while (at < packet.size) {
    if (packet.size - at < lengthSize) return true;
    int64_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = (length << 8) | packet.data[at + i];
    at += lengthSize;
    if (length <= 0 || length > packet.size - at) return true;
    at += length;
  }
  return packet.size == 0;
}

bool copyPackets(const std::string& source, const std::string& destination, CopyOptions options, NSErrorRef& error) {
  quietFFmpegLog();
  std::optional<IndexSource> indexSource;
  AVFormatContext* rawInput = nullptr;
  if (options.index) {
    indexSource.emplace(source);
    if (!indexSource->io()) {
      return failWith(error, avError("Cannot read the recording '" + source + "'", indexSource->error()));
    }
    rawInput = avformat_alloc_context();
    if (!rawInput) return failWith(error, avError("Cannot read the recording '" + source + "'", AVERROR(ENOMEM)));
    rawInput->pb = indexSource->io();
    rawInput->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // On failure the context is freed.
  int rc = avformat_open_input(&rawInput, source.c_str(), nullptr, nullptr);
  if (rc < 0) return failWith(error, avError("Cannot read the recording '" + source + "'", rc));
  InputContextPtr input(rawInput);
  // The copy takes each track as the file's header describes it; nothing is
  // decoded to learn more (that alone took 45 ms for any file).

  AVFormatContext* rawOutput = nullptr;
  rc = avformat_alloc_output_context2(&rawOutput, nullptr, "mp4", destination.c_str());
  if (rc < 0) return failWith(error, avError("Cannot prepare '" + destination + "'", rc));
  OutputContextPtr output(rawOutput);
  bool hasVideo = false;
  // Only a fragmented file still has the encoder's priming at 0; a regular
  // one (kept after a failed move) had it put before 0 already.
  bool shiftPriming = options.primingFromCodec && isFragmentedMp4(source);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    hasVideo = hasVideo || input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (shiftPriming) {
      options.primingSamples.push_back(input->streams[i]->codecpar->codec_id == AV_CODEC_ID_AAC ? kAacEncoderPriming : 0);
    }
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out) return failWith(error, avError("Cannot add a track to '" + destination + "'", AVERROR(ENOMEM)));
    rc = avcodec_parameters_copy(out->codecpar, input->streams[i]->codecpar);
    if (rc < 0) return failWith(error, avError("Cannot copy a track", rc));
    out->codecpar->codec_tag = 0;
    out->time_base = input->streams[i]->time_base;
    // The tracks keep the names players list them by.
    for (const char* key : {"title", "handler_name"}) {
      if (const AVDictionaryEntry* entry = av_dict_get(input->streams[i]->metadata, key, nullptr, 0)) {
        av_dict_set(&out->metadata, key, entry->value, 0);
      }
    }
  }
  if (!hasVideo) return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "'" + source + "' holds no video"));
  // The time the recording began travels with it.
  if (const AVDictionaryEntry* created = av_dict_get(input->metadata, "creation_time", nullptr, 0)) {
    av_dict_set(&output->metadata, "creation_time", created->value, 0);
  }
  std::optional<IndexSink> sink;
  AVDictionary* muxerOptions = nullptr;
  if (options.index) {
    sink.emplace();
    if (!sink->io()) return failWith(error, avError("Cannot index '" + source + "'", AVERROR(ENOMEM)));
    output->pb = sink->io();
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else {
    rc = avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return failWith(error, avError("Cannot create '" + destination + "'", rc));
    // The index goes before the media, so that a player (a browser) starts
    // before the whole file has arrived.
    av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
  }
  rc = avformat_write_header(output.get(), &muxerOptions);
  av_dict_free(&muxerOptions);
  if (rc < 0) return failWith(error, avError("Cannot write '" + destination + "'", rc));

  // Each stream's packet is held until the next one comes, so that a packet
  // without a duration (the last of a fragmented file has none) gets one:
  // the time to the next, or for the last the one before.
  double end = 0;
  std::vector<PacketPtr> held(input->nb_streams);
  for (auto& slot : held) slot.reset(av_packet_alloc());
  std::vector<bool> holding(input->nb_streams, false);
  std::vector<int64_t> lastDuration(input->nb_streams, 0);
  auto writeHeld = [&](size_t index, int64_t nextDts) -> int {
    AVPacket* packet = held[index].get();
    AVStream* in = input->streams[index];
    if (packet->duration <= 0) {
      packet->duration = nextDts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && nextDts > packet->dts
                             ? nextDts - packet->dts
                             : lastDuration[index];
    }
    // A track's only packet (a recorder killed after its first frame) lasts
    // until the copy's end; without a length no player would show it.
    if (packet->duration <= 0 && packet->pts != AV_NOPTS_VALUE) {
      packet->duration = std::max<int64_t>(1, std::llround(end / av_q2d(in->time_base)) - packet->pts);
    }
    lastDuration[index] = packet->duration;
    if (packet->pts != AV_NOPTS_VALUE) end = std::max(end, (packet->pts + packet->duration) * av_q2d(in->time_base));
    av_packet_rescale_ts(packet, in->time_base, output->streams[index]->time_base);
    int written;
    if (sink) {
      // Where the packet already lies in the source: the index points there.
      if (packet->pos < 0) return AVERROR_INVALIDDATA;
      int64_t at = avio_seek(output->pb, packet->pos, SEEK_SET);
      written = at < 0 ? static_cast<int>(at) : av_write_frame(output.get(), packet);
      av_packet_unref(packet);
    } else {
      packet->pos = -1;
      // The muxer takes the packet's data and leaves the packet blank.
      written = av_interleaved_write_frame(output.get(), packet);
    }
    holding[index] = false;
    return written;
  };

  // An index needs no packet's data: reading 162 MiB took longer than all else.
  std::optional<IndexedPackets> indexed;
  if (sink && IndexedPackets::usable(input.get())) indexed.emplace(input.get());
  auto next = [&](AVPacket* p) { return indexed ? indexed->next(p) : av_read_frame(input.get(), p); };
  PacketPtr packet(av_packet_alloc());
  const std::vector<int64_t>& primingSamples = options.primingSamples;
  int64_t copied = 0;
  while ((rc = next(packet.get())) >= 0) {
    AVStream* in = input->streams[packet->stream_index];
    if (options.stopAtDamage && isDamaged(*packet, *in->codecpar)) {
      av_packet_unref(packet.get());
      continue;
    }
    size_t index = static_cast<size_t>(packet->stream_index);
    if (index < primingSamples.size() && primingSamples[index] > 0 && in->codecpar->sample_rate > 0) {
      int64_t shift = av_rescale_q(primingSamples[index], {1, in->codecpar->sample_rate}, in->time_base);
      packet->pts -= shift;
      packet->dts -= shift;
    }
    ++copied;
    if (holding[index]) {
      if (int written = writeHeld(index, packet->dts); written < 0) {
        return failWith(error, avError("Cannot write '" + destination + "'", written));
      }
    }
    av_packet_move_ref(held[index].get(), packet.get());
    holding[index] = true;
  }
  // The tracks whose last packet has a length go first: they set the end.
  auto hasLength = [&](size_t index) { return held[index]->duration > 0 || lastDuration[index] > 0; };
  for (bool withLength : {true, false}) {
    for (size_t index = 0; index < held.size(); ++index) {
      if (!holding[index] || hasLength(index) != withLength) continue;
      if (int written = writeHeld(index, AV_NOPTS_VALUE); written < 0) {
        return failWith(error, avError("Cannot write '" + destination + "'", written));
      }
    }
  }
  if (rc != AVERROR_EOF && !(options.stopAtDamage && copied > 0)) {
    return failWith(error, avError("Cannot read the recording '" + source + "'", rc));
  }
  if (copied == 0) return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "'" + source + "' holds no media"));
  if (sink) {
    // The trailer writes the index after the last packet's end.
    sink->keepFrom(avio_tell(output->pb));
    rc = av_write_trailer(output.get());
    if (rc >= 0) rc = (avio_flush(output->pb), output->pb->error);
    output->pb = nullptr;
    if (rc < 0) return failWith(error, avError("Cannot index '" + source + "'", rc));
    const std::string& kept = sink->kept();
    if (kept.size() < 8 || kept.compare(4, 4, "moov") != 0) {
      return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "The index of '" + source + "' was not made"));
    }
    *options.index = kept;
    if (options.seconds) *options.seconds = end;
    return true;
  }
  rc = av_write_trailer(output.get());
  if (rc < 0) return failWith(error, avError("Cannot complete '" + destination + "'", rc));
  rc = avio_closep(&output->pb);
  if (rc < 0) return failWith(error, avError("Cannot close '" + destination + "'", rc));
  if (options.seconds) *options.seconds = end;
  return true;
}

}  // namespace

bool remuxToRegularMp4(const std::string& source, const std::string& destination,
                       const std::vector<int64_t>& primingSamples, NSErrorRef& error) {
  CopyOptions options;
  options.primingSamples = primingSamples;
  if (copyPackets(source, destination, options, error)) return true;
  ::unlink(destination.c_str());
  return false;
}

bool regularIndexFor(const std::string& source, const std::vector<int64_t>& primingSamples, std::string& index,
                     NSErrorRef& error) {
  CopyOptions options;
  options.primingSamples = primingSamples;
  options.index = &index;
  return copyPackets(source, "", options, error);
}

bool recoverToRegularMp4(const std::string& source, const std::string& destination, double* seconds,
                         NSErrorRef& error) {
  // A finish in place cut short may have left fragments behind its index.
  mendIndexInPlace(source);
  CopyOptions options;
  options.primingFromCodec = true;
  options.stopAtDamage = true;
  options.seconds = seconds;
  if (copyPackets(source, destination, options, error)) return true;
  ::unlink(destination.c_str());
  return false;
}

bool decodesAVideoFrame(const std::string& path) {
  quietFFmpegLog();
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
  InputContextPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
  const AVCodec* codec = nullptr;
  int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return false;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return false;
  }
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    bool ours = packet->stream_index == stream;
    if (ours) avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (ours && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) return true;
  }
  avcodec_send_packet(decoder.get(), nullptr);
  return avcodec_receive_frame(decoder.get(), frame.get()) >= 0;
}

std::optional<double> recordingCreationTime(const std::string& path) {
  quietFFmpegLog();
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  InputContextPtr input(raw);
  const AVDictionaryEntry* created = av_dict_get(input->metadata, "creation_time", nullptr, 0);
  int64_t microseconds = 0;
  if (!created || av_parse_time(&microseconds, created->value, 0) < 0 || microseconds <= 0) return std::nullopt;
  return static_cast<double>(microseconds) / 1e6;
}

std::string creationTimeText(double secondsSince1970) {
  time_t whole = static_cast<time_t>(secondsSince1970);
  tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((secondsSince1970 - static_cast<double>(whole)) * 1e6));
  return text;
}

std::optional<RecordingFacts> probeRecording(const std::string& path) {
  quietFFmpegLog();
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  InputContextPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  RecordingFacts facts;
  if (input->duration != AV_NOPTS_VALUE) facts.seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0) {
    facts.width = input->streams[video]->codecpar->width;
    facts.height = input->streams[video]->codecpar->height;
  }
  return facts;
}
