#include "platform/media/ffmpeg/AudioTrack.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

int64_t AudioTrack::nanosecondsOf(const CMSampleBuffer& sample) {
  const AudioBlock* block = sample.audioBlock();
  if (!block || block->sampleRate <= 0) return 1;
  return std::max<int64_t>(1, static_cast<int64_t>(block->frames) * 1'000'000'000 / block->sampleRate);
}

bool AudioTrack::open(AVFormatContext* output, NSErrorRef& error) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "The AAC encoder is not available"));
  _encoder.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = _encoder.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = _settings.sampleRate;
  av_channel_layout_default(&c->ch_layout, _settings.numberOfChannels);
  c->bit_rate = kBitRatePerChannel * _settings.numberOfChannels;
  c->time_base = {1, _settings.sampleRate};
  // MP4 keeps the codec's setup in the file header and not in the packets. The flag has to be set
  // before avcodec_open2, which produces that setup.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) return failWith(error, avError("Cannot open the AAC encoder", rc));

  _stream = avformat_new_stream(output, nullptr);
  if (!_stream) return failWith(error, avError("Cannot add an audio track", AVERROR(ENOMEM)));
  _stream->time_base = c->time_base;
  // Done after avcodec_open2, so that the setup data the encoder made is copied into the stream as
  // well.
  rc = avcodec_parameters_from_context(_stream->codecpar, c);
  if (rc < 0) return failWith(error, avError("Cannot describe an audio track", rc));

  // frame_size is known only once the encoder is open. This is a starting size, as
  // av_audio_fifo_write enlarges the fifo when needed.
  _fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, _settings.numberOfChannels, c->frame_size * 4));
  _frame.reset(av_frame_alloc());
  if (!_fifo || !_frame) return failWith(error, avError("Cannot allocate audio buffers", AVERROR(ENOMEM)));
  return true;
}

bool AudioTrack::prepareResampler(const AudioBlock& block) {
  if (_resampler && block.format == _inputFormat && block.sampleRate == _inputRate &&
      block.channels == _inputChannels) {
    return true;
  }
  AVChannelLayout in{}, out{};
  av_channel_layout_default(&in, block.channels);
  av_channel_layout_default(&out, _settings.numberOfChannels);
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, _settings.sampleRate, &in,
                               block.format == SampleFormat::S16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT,
                               block.sampleRate, 0, nullptr);
  // Resampling even at the same rate, so that the sound can be stretched.
  if (rc >= 0) rc = av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
  if (rc >= 0) rc = swr_init(swr);
  if (rc < 0) {
    swr_free(&swr);
    return false;
  }
  _resampler.reset(swr);
  _drift = 0;
  _inputFormat = block.format;
  _inputRate = block.sampleRate;
  _inputChannels = block.channels;
  return true;
}

void AudioTrack::encode(CMSampleBufferRef held) {
  const CMSampleBuffer& sample = *held;
  const AudioBlock* block = sample.audioBlock();
  if (!block || block->frames <= 0 || block->channels <= 0 || block->sampleRate <= 0) return;
  if (!prepareResampler(*block)) {
    _muxer.fail(NSError::make(SCRMediaErrorDomain, 0,
                              "Cannot resample audio of " + std::to_string(block->sampleRate) + " Hz and " +
                                  std::to_string(block->channels) + " channels"));
    return;
  }
  // The resampler holds back a few samples from earlier blocks; what comes
  // out now starts that much before this block's own time.
  int64_t heldBack = swr_get_delay(_resampler.get(), _settings.sampleRate);
  int64_t expected = sinceSessionStart(sample.presentationTimeStamp(), _settings.sampleRate) - heldBack;
  steer(expected - _placed);
  int capacity = swr_get_out_samples(_resampler.get(), block->frames);
  _converted.resize(static_cast<size_t>(std::max(capacity, 0)) * _settings.numberOfChannels);
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(_converted.data())};
  const uint8_t* in[1] = {block->data.data()};
  int produced = swr_convert(_resampler.get(), out, capacity, in, block->frames);
  if (produced < 0) {
    _muxer.fail(avError("Resampling audio failed", produced));
    return;
  }
  place(_converted.data(), produced, expected);
}

void AudioTrack::steer(int64_t drift) {
  const int64_t tolerance = std::llround(kPlacementToleranceSeconds * _settings.sampleRate);
  // Beyond the tolerance the placement fills or trims; the sound is not bent.
  if (drift > tolerance || drift < -tolerance) {
    _drift = 0;
    drift = 0;
  }
  // Steered by the drift of the last second or so, never by one block's
  // (which varies by tens of samples as the resampler holds some back): a
  // stretch that changed from block to block would warble.
  _drift += (static_cast<double>(drift) - _drift) * kDriftSmoothing;
  const int distance = _settings.sampleRate;
  const double most = kMostStretch * distance;
  // Asked again for every block: the resampler stops stretching once it has
  // done what it was last asked.
  swr_set_compensation(_resampler.get(), static_cast<int>(std::lround(std::clamp(_drift * kSteering, -most, most))),
                       distance);
}

// Positions count output samples per channel from the session start. At 48000 Hz the tolerance is
// 960: with _placed at 48000, an expected 48500 is appended as it is, 52800 first gets 4800
// samples of silence, and 46000 loses its first 2000 samples.
void AudioTrack::place(const float* samples, int64_t count, int64_t expectedPosition) {
  const int64_t tolerance = std::llround(kPlacementToleranceSeconds * _settings.sampleRate);
  int64_t drift = expectedPosition - _placed;
  if (drift > tolerance) {
    appendSilence(drift);  // a gap: keep later audio in place
  } else if (drift < -tolerance) {
    int64_t overlap = std::min(-drift, count);  // an overlap, or audio before the start
    samples += overlap * _settings.numberOfChannels;
    count -= overlap;
  }
  // The whole block was trimmed away: 1024 samples that come 4800 too early are all dropped, and
  // _placed stays where it was.
  if (count <= 0) return;
  void* data[1] = {const_cast<float*>(samples)};
  if (av_audio_fifo_write(_fifo.get(), data, static_cast<int>(count)) < count) {
    _muxer.fail(avError("Cannot buffer audio", AVERROR(ENOMEM)));
    return;
  }
  // Counts what was really written, not what the timestamps say, so small drifts add up against it
  // until they pass the tolerance and are corrected.
  _placed += count;
  encodeFullFrames(false);
}

// Works in pieces of one encoder frame and encodes after each, so a long gap grows neither the
// silence buffer nor the fifo to its full length.
void AudioTrack::appendSilence(int64_t count) {
  std::vector<float> silence(static_cast<size_t>(_encoder->frame_size) * _settings.numberOfChannels, 0.0f);
  void* data[1] = {silence.data()};
  while (count > 0 && !_muxer.failed()) {
    int chunk = static_cast<int>(std::min<int64_t>(count, _encoder->frame_size));
    if (av_audio_fifo_write(_fifo.get(), data, chunk) < chunk) {
      _muxer.fail(avError("Cannot buffer audio", AVERROR(ENOMEM)));
      return;
    }
    count -= chunk;
    _placed += chunk;
    encodeFullFrames(false);
  }
}

// With frames of 1024, 2500 buffered samples give two frames and leave 452 for later.
// includePartial sends that rest too and is only for the end of the track, since the encoder takes
// a short frame only as its last.
void AudioTrack::encodeFullFrames(bool includePartial) {
  const int frameSize = _encoder->frame_size;
  while (!_muxer.failed()) {
    int available = av_audio_fifo_size(_fifo.get());
    if (available <= 0 || (available < frameSize && !includePartial)) return;
    int take = std::min(available, frameSize);
    // The encoder may still hold a reference to the last frame's data, so each round lets go of it
    // and allocates a new buffer.
    av_frame_unref(_frame.get());
    _frame->nb_samples = take;
    _frame->format = AV_SAMPLE_FMT_FLTP;
    _frame->sample_rate = _settings.sampleRate;
    av_channel_layout_copy(&_frame->ch_layout, &_encoder->ch_layout);
    int rc = av_frame_get_buffer(_frame.get(), 0);
    if (rc < 0) return _muxer.fail(avError("Cannot allocate an audio frame", rc));
    // The fifo holds interleaved samples; the encoder wants planar ones.
    _interleaved.resize(static_cast<size_t>(take) * _settings.numberOfChannels);
    float* interleaved = _interleaved.data();
    void* data[1] = {interleaved};
    av_audio_fifo_read(_fifo.get(), data, take);
    for (int ch = 0; ch < _settings.numberOfChannels; ++ch) {
      auto* plane = reinterpret_cast<float*>(_frame->data[ch]);
      for (int i = 0; i < take; ++i) plane[i] = interleaved[static_cast<size_t>(i) * _settings.numberOfChannels + ch];
    }
    // The encoder's time base is one sample, so the running sample count is the timestamp, and
    // frames follow each other without gaps.
    _frame->pts = _encoded;
    _encoded += take;
    encodeFrame(_encoder.get(), _stream, _frame.get());
  }
}

void AudioTrack::flush() {
  if (_placed == 0 && _lengthIfEmpty > 0) {
    appendSilence(std::llround(_lengthIfEmpty * _settings.sampleRate));  // an input that never got a sample
  }
  if (_resampler) {
    // What the resampler still holds belongs at the end.
    int capacity = swr_get_out_samples(_resampler.get(), 0);
    if (capacity > 0) {
      _converted.resize(static_cast<size_t>(capacity) * _settings.numberOfChannels);
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(_converted.data())};
      int produced = swr_convert(_resampler.get(), out, capacity, nullptr, 0);
      if (produced > 0) place(_converted.data(), produced, _placed);
    }
  }
  if (std::optional<int64_t> end = sessionEnd(_settings.sampleRate)) endAt(*end);
  encodeFullFrames(true);
  encodeFrame(_encoder.get(), _stream, nullptr);
}

void AudioTrack::endAt(int64_t position) {
  // Short of the stop's instant (the source's last block came after it):
  // silence to there, as for any gap.
  if (_placed < position) return appendSilence(position - _placed);
  // Past it: what is not yet encoded goes.
  const int held = av_audio_fifo_size(_fifo.get());
  const int dropped = static_cast<int>(std::min<int64_t>(_placed - position, held));
  if (dropped <= 0) return;
  const int kept = held - dropped;
  _interleaved.resize(static_cast<size_t>(kept) * _settings.numberOfChannels);
  void* data[1] = {_interleaved.data()};
  if (kept > 0) av_audio_fifo_read(_fifo.get(), data, kept);
  av_audio_fifo_reset(_fifo.get());
  if (kept > 0 && av_audio_fifo_write(_fifo.get(), data, kept) < kept) {
    return _muxer.fail(avError("Cannot buffer audio", AVERROR(ENOMEM)));
  }
  _placed -= dropped;
}
