#pragma once
// AAC audio: any PCM is resampled to the output rate and channel count and
// placed by its presentation time. A gap becomes silence and an overlap is
// trimmed, so the track never drifts from the timestamps by more than
// kPlacementTolerance; within it, the resampler stretches or shrinks the
// sound by at most kMostStretch until it keeps to them again, so that a
// source whose clock runs a little fast or slow against the time stamps
// (a sound card's against the host's) is followed smoothly, never cut or
// padded in audible steps.

#include <vector>

#include "platform/media/AVOutputSettings.h"
#include "platform/media/ffmpeg/EncoderTrack.h"

class AudioTrack : public EncoderTrack {
 public:
  // The queue holds this much sound, whatever the size of its blocks (a
  // low-latency source hands on pieces of half a millisecond; a mixer that
  // waited for a late microphone hands on up to 2 s at once).
  static constexpr double kQueueSeconds = 4.0;
  // 0.5 %: 9 cents of pitch, which no one hears; twice what a sound card
  // is ever off.
  static constexpr double kMostStretch = 0.005;
  // The drift is smoothed over about 50 blocks (a second), and half of it
  // is taken up in a second: a loop that settles in a few seconds without
  // ringing, and keeps a source 0.2 % fast within 4 ms of its time stamps.
  static constexpr double kDriftSmoothing = 0.02;
  static constexpr double kSteering = 0.5;
  // 20 ms: small enough to keep lips in sync, large enough to ignore jitter.
  static constexpr double kPlacementToleranceSeconds = 0.020;
  // Generous for mono speech and app sound; documented in docs/recording-file.md.
  static constexpr int64_t kBitRatePerChannel = 128000;

  // What a block weighs in the queue: its length.
  static int64_t nanosecondsOf(const CMSampleBuffer& sample);

  AudioTrack(Mp4Muxer& muxer, AVAudioOutputSettings settings)
      : EncoderTrack(muxer, static_cast<int64_t>(kQueueSeconds * 1e9), nanosecondsOf), _settings(settings) {}
  ~AudioTrack() override { finishAndJoin(); }

  bool open(AVFormatContext* output, NSErrorRef& error) override;
  int64_t primingSamples() const override { return _encoder ? _encoder->initial_padding : _releasedPriming; }
  void releaseEncoder() override {
    _releasedPriming = primingSamples();
    _encoder.reset();
    _resampler.reset();
    _drift = 0;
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
  // Ends the track at `position` samples from the session start.
  void endAt(int64_t position);
  // Asks the resampler to take up `drift` samples (positive: the sound is
  // behind its time stamps) over the next second, at most kMostStretch.
  void steer(int64_t drift);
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
  double _drift = 0;              // the smoothed drift, in samples
};
