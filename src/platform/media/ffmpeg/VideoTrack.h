#pragma once
// H.264 video: frames are scaled and converted to the output size on the
// track's thread, stamped with their own presentation times (1/90000 s) and
// encoded with libx264 on a thread of its own (EncoderThread).

#include <algorithm>

#include "platform/media/AVOutputSettings.h"
#include "platform/media/ffmpeg/EncoderThread.h"
#include "platform/media/ffmpeg/EncoderTrack.h"
#include "platform/media/picture/VideoPicture.h"

class VideoTrack : public EncoderTrack {
 public:
  // Two frames of slack for an encoder that takes about half a frame's time.
  // Each queued frame holds the source's buffer (a full screen), so a longer
  // queue costs memory, not safety.
  static constexpr size_t kQueueFrames = 2;
  // Pictures at the video's size, between the two threads: half a second
  // of them, so that an encoder starved for a while (a busy machine, a stall
  // of the disk) catches up instead of holding the screen's buffers and
  // making the source drop frames; at least three (one being encoded, one
  // being made, one for an encoder a frame behind). Handed out most recently
  // used first, so that a picture a recording does not need is never touched
  // and costs no memory: on a quiet machine three or four are used (a
  // picture is a sixth of a screen buffer).
  static size_t picturesFor(int64_t framesPerSecond) {
    return static_cast<size_t>(std::clamp<int64_t>(framesPerSecond / 2, 3, 60));
  }
  static constexpr int64_t kTimeScale = 90000;
  // A keyframe at least this often bounds what a crash can lose.
  static constexpr int64_t kMaxKeyframeInterval = kTimeScale;

  VideoTrack(Mp4Muxer& muxer, AVVideoOutputSettings settings)
      : EncoderTrack(muxer, kQueueFrames), _settings(std::move(settings)), _picture(_settings.width, _settings.height) {}
  ~VideoTrack() override { finishAndJoin(); }

  bool open(AVFormatContext* output, NSErrorRef& error) override;
  void releaseEncoder() override {
    _encoding.reset();
    _encoder.reset();
    _scaler.reset();
    _source.reset();
  }
  double lengthSeconds() const override {
    return _lastPts < 0 ? 0 : static_cast<double>(_lastPts + _frameInterval) / kTimeScale;
  }

 protected:
  void encode(CMSampleBufferRef sample) override;
  void flush() override;

 private:
  // Converts and scales the sample into `picture`, and lets the sample go.
  bool convert(CMSampleBufferRef& sample, AVFrame& picture);
  bool scale(const AVFrame& from, AVFrame& to);
  bool prepareScaler(AVPixelFormat input, int width, int height);
  bool failed(const std::string& message);

  const AVVideoOutputSettings _settings;
  CodecContextPtr _encoder;
  AVStream* _stream = nullptr;
  VideoPicture _picture;  // packed RGB, where our picture path takes it
  FramePtr _source;  // lends the current source frame's planes to the scaler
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
