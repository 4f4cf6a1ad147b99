// What a recording file holds, read back (RecordingFile.h).

#include <cstdio>
#include <ctime>

#include "platform/media/RecordingFile.h"
#include "platform/media/ffmpeg/FFmpegSupport.h"

// Feeds the video track's packets to a decoder until one picture comes out. Errors on single
// packets are passed over, so a damaged start does not settle the answer while later packets may
// still decode.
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
    // The decoder keeps its own reference to what it needs, so the packet can be emptied for the
    // next read whichever track it was from.
    av_packet_unref(packet.get());
    if (ours && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) return true;
  }
  // A null packet drains the decoder, which may hold pictures back; a very short video may give
  // its first one only here.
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
  // The text is parsed as a date, into microseconds since 1970; a time of 0 or earlier counts as
  // not given.
  if (!created || av_parse_time(&microseconds, created->value, 0) < 0 || microseconds <= 0) return std::nullopt;
  return static_cast<double>(microseconds) / 1e6;
}

// 1.5 becomes 1970-01-01T00:00:01.500000Z. The fraction is cut, not rounded, so it cannot reach a
// seventh digit.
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
  // FFmpeg counts this in microseconds: 2500000 gives 2.5. An unknown length stays 0.
  if (input->duration != AV_NOPTS_VALUE) facts.seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // A file without video still gives its length, with the size left at 0.
  if (video >= 0) {
    facts.width = input->streams[video]->codecpar->width;
    facts.height = input->streams[video]->codecpar->height;
  }
  return facts;
}
