#pragma once
// RAII owners for the FFmpeg objects that read, decode and convert, and
// FFmpeg's error text: shared by the writer (platform/media/ffmpeg) and the
// source that plays a file (capture/FileSource). What only the writer owns
// is in ffmpeg/FFmpegSupport.h. The core never includes this header.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

#include "platform/foundation/NSError.h"

struct AVPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AVFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AVCodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrContextDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsContextDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct InputFormatContextDeleter {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

using PacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using InputContextPtr = std::unique_ptr<AVFormatContext, InputFormatContextDeleter>;

// FFmpeg's text for an AVERROR code.
inline std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg's own log stays quiet: every failure we act on carries FFmpeg's text
// in our error, and its warnings would only repeat or alarm. Called by each
// user of FFmpeg before its first call; the level is set once per process.
inline void quietFFmpegLog() {
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
}

// "<what>: <FFmpeg's text>", in the media domain.
inline NSErrorRef avError(const std::string& what, int code) {
  return NSError::make(SCRMediaErrorDomain, code, what + ": " + avErrorText(code));
}
