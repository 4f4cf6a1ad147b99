#pragma once
// AAC audio: any PCM is resampled to the output rate and channel count and
// placed by its presentation time. A gap becomes silence and an overlap is
// trimmed, so the track never drifts from the timestamps by more than
// kPlacementTolerance.

#include <vector>

#include "platform/media/AVOutputSettings.h"
#include "platform/media/ffmpeg/EncoderTrack.h"

class AudioTrack : public EncoderTrack {
 public:
  // About a third of a second in 1024-frame buffers.
  static constexpr size_t kQueueBlocks = 16;
  // 20 ms: small enough to keep lips in sync, large enough to ignore jitter.
  static constexpr double kPlacementToleranceSeconds = 0.020;
  // Generous for mono speech and app sound; documented in docs/recording-file.md.
  static constexpr int64_t kBitRatePerChannel = 128000;

  AudioTrack(Mp4Muxer& muxer, AVAudioOutputSettings settings)
      : EncoderTrack(muxer, kQueueBlocks), _settings(settings) {}
  ~AudioTrack() override { finishAndJoin(); }

  bool open(AVFormatContext* output, NSErrorRef& error) override;
  int64_t primingSamples() const override { return _encoder ? _encoder->initial_padding : _releasedPriming; }
  void releaseEncoder() override {
    _releasedPriming = primingSamples();
    _encoder.reset();
    _resampler.reset();
    _fifo.reset();
    _frame.reset();
    _converted = {};
    _interleaved = {};
  }

 protected:
  void encode(CMSampleBufferRef sample) override;
  void flush() override;

 private:
  bool prepareResampler(const AudioBlock& block);
  void place(const float* samples, int64_t count, int64_t expectedPosition);
  void appendSilence(int64_t count);
  void encodeFullFrames(bool includePartial);

  const AVAudioOutputSettings _settings;
  CodecContextPtr _encoder;
  AVStream* _stream = nullptr;
  SwrPtr _resampler;
  SampleFormat _inputFormat = SampleFormat::S16;
  int _inputRate = 0, _inputChannels = 0;
  AudioFifoPtr _fifo;
  FramePtr _frame;
  std::vector<float> _converted;    // interleaved, output channels
  std::vector<float> _interleaved;  // one frame read back from _fifo
  int64_t _placed = 0;            // samples placed on the timeline so far
  int64_t _encoded = 0;           // samples handed to the encoder so far
  int64_t _releasedPriming = 0;   // the encoder's priming, kept when it is freed
};
