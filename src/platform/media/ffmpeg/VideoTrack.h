#pragma once
// H.264 video: frames are scaled and converted to the output size on the
// thread that appends them, stamped with their own presentation times
// (1/90000 s) and encoded with libx264 on a thread of its own
// (EncoderThread). Converting at once lets the screen's buffer go before the
// append returns: a full-screen buffer (11 MiB at 1170x2532) is never queued,
// only pictures at the video's size, and a source needs no more buffers than
// the one it fills.

#include <algorithm>
#include <mutex>

#include "platform/media/AVOutputSettings.h"
#include "platform/media/ffmpeg/EncoderThread.h"
#include "platform/media/ffmpeg/EncoderTrack.h"
#include "platform/media/picture/VideoPicture.h"

class VideoTrack : public EncoderTrack {
 public:
  // Pictures at the video's size, between the sample's thread and the
  // encoder: half a second of them, so that an encoder starved for a while
  // (a busy machine, a stall of the disk) catches up instead of making the
  // source drop frames; at least three (one being encoded, one being made,
  // one for an encoder a frame behind), and no more than 32 MiB (a third of
  // a second at 1920x1080 and 30 frames a second, three pictures at 4K).
  // With every picture out a frame is refused, never waited for. Handed out
  // most recently used first, so that a picture a recording does not need is
  // never touched and costs no memory: on a quiet machine three or four are
  // used (a picture is a sixth of a screen buffer).
  static size_t picturesFor(int64_t framesPerSecond, int width, int height) {
    const int64_t pictureBytes = std::max<int64_t>(int64_t{width} * height * 3 / 2, 1);
    const int64_t most = std::max<int64_t>(kMostPictureBytes / pictureBytes, 3);
    return static_cast<size_t>(std::clamp<int64_t>(framesPerSecond / 2, 3, std::min<int64_t>(most, 60)));
  }
  static constexpr int64_t kMostPictureBytes = int64_t{32} << 20;
  static constexpr int64_t kTimeScale = 90000;
  // A keyframe at least this often bounds what a crash can lose.
  static constexpr int64_t kMaxKeyframeInterval = kTimeScale;

  VideoTrack(Mp4Muxer& muxer, AVVideoOutputSettings settings)
      : EncoderTrack(muxer, 0), _settings(std::move(settings)), _picture(_settings.width, _settings.height) {}
  ~VideoTrack() override { finishAndJoin(); }

  bool open(AVFormatContext* output, NSErrorRef& error) override;
  void releaseEncoder() override {
    std::lock_guard<std::mutex> guard(_converting);
    _latest.reset();
    _encoding.reset();
    _encoder.reset();
    _scaler.reset();
    _source.reset();
  }
  bool isReadyForMoreMediaData() override;
  // Converts the frame now, on the caller's thread, and queues the picture
  // for the encoder; false, without waiting, when no picture is free or
  // another thread is converting a frame this moment.
  bool appendSampleBuffer(const CMSampleBufferRef& sample) override;
  // A frame being converted is queued first.
  bool waitUntilEncoded(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard<std::mutex> guard(_converting);
    return !_encoding || _encoding->waitUntilEncoded(deadline);
  }
  double lengthSeconds() const override {
    return _lastPts < 0 ? 0 : static_cast<double>(_lastPts + lastFrameDuration()) / kTimeScale;
  }

 protected:
  // Nothing is queued for the track's thread: appendSampleBuffer converts.
  void encode(CMSampleBufferRef) override {}
  void flush() override;

 private:
  bool take(CMSampleBufferRef sample);  // with `_converting` held
  // How long the last frame lasts, in 1/kTimeScale s; once the track's thread is done.
  int64_t lastFrameDuration() const;
  // Converts and scales the sample into `picture`, and lets the sample go.
  bool convert(CMSampleBufferRef& sample, AVFrame& picture);
  // For a source that tells what changed: converts only that into the
  // latest picture, kept for it, and copies the latest into `picture`. False
  // where our picture path does not take the frame.
  bool convertChanges(const CVPixelBuffer& pixels, AVFrame& picture);
  bool scale(const AVFrame& from, AVFrame& to);
  bool prepareScaler(AVPixelFormat input, int width, int height);
  bool failed(const std::string& message);

  const AVVideoOutputSettings _settings;
  // Held while a frame is converted or readiness is asked, by the flush and
  // by the release: what follows is the converting thread's, and `_encoding`
  // is not let go under an append.
  std::mutex _converting;
  bool _flushed = false;
  CodecContextPtr _encoder;
  AVStream* _stream = nullptr;
  VideoPicture _picture;  // packed RGB, where our picture path takes it
  FramePtr _source;  // lends the current source frame's planes to the scaler
  FramePtr _latest;  // the picture of the source's frame `_latestSequence` (0: none)
  uint64_t _latestSequence = 0;
  int _latestWidth = 0, _latestHeight = 0;
  SwsPtr _scaler;
  AVPixelFormat _scalerInput = AV_PIX_FMT_NONE;
  int _scalerWidth = 0, _scalerHeight = 0;
  int64_t _lastPts = -1;
  int64_t _lastKeyframePts = INT64_MIN / 2;
  int64_t _expectedFrameInterval = kTimeScale / 30;
  int64_t _frameInterval = kTimeScale / 30;  // the latest gap between frames
  // Last, so that its thread ends before the encoder it uses goes.
  std::unique_ptr<EncoderThread> _encoding;
};
