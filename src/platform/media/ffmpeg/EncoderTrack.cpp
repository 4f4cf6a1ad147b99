#include "platform/media/ffmpeg/EncoderTrack.h"

void EncoderTrack::run() {
  while (auto sample = _queue.pop()) {
    // After a failure the queue still drains, so nobody waits, but nothing
    // more is encoded.
    if (_muxer.takesPackets()) encode(std::move(*sample));
  }
  if (_accepting.load(std::memory_order_acquire) && _muxer.takesPackets()) flush();
}

int64_t EncoderTrack::sinceSessionStart(CMTime time, int64_t rate) const {
  return av_rescale_rnd(time.value, rate, time.timescale, AV_ROUND_NEAR_INF) -
         av_rescale_rnd(_sessionStart.value, rate, _sessionStart.timescale, AV_ROUND_NEAR_INF);
}

std::optional<int64_t> EncoderTrack::sessionEnd(int64_t rate) const {
  std::lock_guard<std::mutex> guard(_endMutex);
  if (!CMTimeIsValid(_sessionEnd) || !CMTimeIsValid(_sessionStart)) return std::nullopt;
  const int64_t end = sinceSessionStart(_sessionEnd, rate);
  if (end <= 0) return std::nullopt;
  return end;
}

void EncoderTrack::encodeFrame(AVCodecContext* encoder, AVStream* stream, AVFrame* frame, int64_t packetDuration) {
  int rc = avcodec_send_frame(encoder, frame);
  if (rc < 0) {
    _muxer.fail(avError(std::string("The ") + encoder->codec->name + " encoder refused a frame", rc));
    return;
  }
  for (;;) {
    rc = avcodec_receive_packet(encoder, _packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      _muxer.fail(avError(std::string("The ") + encoder->codec->name + " encoder failed", rc));
      return;
    }
    if (packetDuration > 0 && _packet->duration <= 0) _packet->duration = packetDuration;
    // The encoder stamps its priming before 0, which a fragmented file cannot
    // hold; it starts at 0 here and goes back before 0 when the file is made
    // regular (see remuxToRegularMp4).
    if (int64_t priming = primingSamples(); priming > 0) {
      int64_t shift = av_rescale_q(priming, {1, encoder->sample_rate}, encoder->time_base);
      _packet->pts += shift;
      _packet->dts += shift;
    }
    bool written = _muxer.write(_packet.get(), encoder->time_base, stream);
    av_packet_unref(_packet.get());
    if (!written) return;
  }
}
