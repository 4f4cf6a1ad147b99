#pragma once
// RAII owners for what only the writer makes: the output file and the audio
// queue in front of the encoder. The owners it shares with the file source
// are in platform/media/FFmpegOwners.h.

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include <memory>

#include "platform/media/FFmpegOwners.h"

struct AVAudioFifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
// An output context owns its streams; its file is closed separately (avio_closep)
// so that a failed close is seen. A custom one is its maker's to free.
struct OutputFormatContextDeleter {
  void operator()(AVFormatContext* c) const {
    if (c && c->pb && !(c->oformat->flags & AVFMT_NOFILE) && !(c->flags & AVFMT_FLAG_CUSTOM_IO)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AVAudioFifoDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputFormatContextDeleter>;
