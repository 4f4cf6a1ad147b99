#include "platform/media/ffmpeg/VideoTrack.h"


#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

namespace {
// Chosen by measurement (docs/performance.md): fast enough for real
// time with headroom on one core, and sharp enough for text on screen.
constexpr const char* kPreset = "superfast";
// Up to 1.3 megapixels (the default 720x1556) x264 encodes frames side by
// side on two threads, without a lookahead thread; up to 1920x1088 it splits
// each frame in four slices, each on a thread of its own; larger videos use
// frame threads on every core. Two threads or more, not one, so that on a
// busy machine the encoder gets a larger share of the cores (the scheduler
// shares them out by thread) and keeps every frame. At the default size two
// frame threads cost 8-16 % less CPU than two slices on text, with the
// quality of one thread (a slice predicts nothing across its edge), and
// hold one frame more in flight; superfast looks ahead at no frame, so a
// lookahead thread would only hold frames (5 MiB). At 1920x1080 two frame
// threads cost 21 % less than four slices but, with eight CPU-bound
// processes on two cores, kept 152-170 of 180 frames of text where the
// slices kept 179: four threads get twice the share.
// docs/performance.md, the encoder's threads.
constexpr int64_t kTwoFrameThreadsPixels = 1'300'000;
constexpr int64_t kFourSlicesPixels = 1920 * 1088;
// Bicubic with the sharper cubic, our scaler's: it keeps the detail of text
// on screen, closer to an exact Lanczos downscale than the default cubic
// (docs/recording-file.md).
constexpr int kScaler = SWS_BICUBIC;
// Slices of a large frame are scaled on this many threads, so that a large
// screen keeps real time on more than one core. Below the bound one thread
// is as quick and spends less: the threads' hand-offs cost more CPU than
// they save time.
constexpr int64_t kOneThreadScalePixels = 5'000'000;
constexpr unsigned kMaxScalerThreads = 4;

// The cores this process may run on (taskset, a container's share), which
// can be fewer than the machine has: more slices than cores only add switches.
unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

AVPixelFormat avFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return AV_PIX_FMT_BGRA;
    case PixelFormat::RGBA: return AV_PIX_FMT_RGBA;
    case PixelFormat::ARGB: return AV_PIX_FMT_ARGB;
    case PixelFormat::ABGR: return AV_PIX_FMT_ABGR;
    case PixelFormat::NV12: break;
  }
  return AV_PIX_FMT_NV12;
}

// The scaler takes reference-counted frames; this one only borrows the
// planes of each source frame in turn, which stay the sample's until the
// scaler returns. Made once for a format and size, not for every frame.
FramePtr borrowingFrame(const CVPixelBuffer& pixels) {
  static uint8_t unowned;
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->buf[0] = av_buffer_create(&unowned, 1, [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) return nullptr;
  frame->format = avFormat(pixels.format);
  frame->width = pixels.width;
  frame->height = pixels.height;
  return frame;
}

FramePtr yuv420Frame(int width, int height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

I420Planes planesOf(AVFrame& frame) {
  return {{frame.data[0], frame.data[1], frame.data[2]}, {frame.linesize[0], frame.linesize[1], frame.linesize[2]}};
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }
}  // namespace

bool VideoTrack::open(AVFormatContext* output, NSErrorRef& error) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return failWith(error, NSError::make(SCRMediaErrorDomain, 0, "The H.264 encoder (libx264) is not available"));
  _encoder.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = _encoder.get();
  c->width = _settings.width;
  c->height = _settings.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = {1, static_cast<int>(kTimeScale)};
  // A hint for rate control; timestamps stay variable.
  int64_t fps = _settings.expectedSourceFrameRate;
  c->framerate = {fps > 0 && fps <= 1000 ? static_cast<int>(fps) : 30, 1};
  _expectedFrameInterval = kTimeScale / c->framerate.num;
  // x264 counts in kbit/s: below 1000 bit/s it would get 0 and refuse.
  c->bit_rate = std::max<int64_t>(_settings.averageBitRate, 1000);
  c->gop_size = 600;       // keyframes are forced by time instead
  // No B-frames: every frame is shown when it is decoded, so the first frame
  // sits at 0 without an edit list, also in a file cut short by a crash.
  c->max_b_frames = 0;
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", kPreset, 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  const int64_t pixels = static_cast<int64_t>(c->width) * c->height;
  if (pixels <= kTwoFrameThreadsPixels) {
    av_dict_set_int(&options, "threads", 2, 0);
    av_dict_set(&options, "x264-params", "sync-lookahead=0", 0);
  } else if (pixels <= kFourSlicesPixels) {
    av_dict_set_int(&options, "threads", 4, 0);
    av_dict_set(&options, "x264-params", "sliced-threads=1", 0);
  }
  int rc = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (rc < 0) return failWith(error, avError("Cannot open the H.264 encoder", rc));

  _stream = avformat_new_stream(output, nullptr);
  if (!_stream) return failWith(error, avError("Cannot add the video track", AVERROR(ENOMEM)));
  _stream->time_base = c->time_base;
  rc = avcodec_parameters_from_context(_stream->codecpar, c);
  if (rc < 0) return failWith(error, avError("Cannot describe the video track", rc));

  std::vector<FramePtr> pictures;
  for (size_t i = 0; i < picturesFor(fps, c->width, c->height); ++i) {
    pictures.push_back(yuv420Frame(c->width, c->height));
    if (!pictures.back()) return failWith(error, avError("Cannot allocate a video frame", AVERROR(ENOMEM)));
  }
  _encoding = std::make_unique<EncoderThread>(std::move(pictures), [this](AVFrame& picture, int64_t duration) {
    if (_muxer.takesPackets()) encodeFrame(_encoder.get(), _stream, &picture, duration);
  });
  return _encoding->start(error);
}

bool VideoTrack::prepareScaler(AVPixelFormat input, int width, int height) {
  if (_scaler && input == _scalerInput && width == _scalerWidth && height == _scalerHeight) return true;
  _scaler.reset(sws_alloc_context());
  SwsContext* s = _scaler.get();
  if (!s) return false;
  unsigned threads = static_cast<int64_t>(width) * height <= kOneThreadScalePixels
                         ? 1u
                         : std::clamp(usableCores(), 1u, kMaxScalerThreads);
  av_opt_set_int(s, "srcw", width, 0);
  av_opt_set_int(s, "srch", height, 0);
  av_opt_set_int(s, "src_format", input, 0);
  av_opt_set_int(s, "dstw", _settings.width, 0);
  av_opt_set_int(s, "dsth", _settings.height, 0);
  av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(s, "sws_flags", kScaler, 0);
  av_opt_set_double(s, "param0", VideoPicture::kCubicB, 0);
  av_opt_set_double(s, "param1", VideoPicture::kCubicC, 0);
  av_opt_set_int(s, "threads", threads, 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) {
    _scaler.reset();
    return false;
  }
  // NV12 from the screen is full range; the file is video range, BT.709, as
  // are our own converted pictures.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(s, bt709, input == AV_PIX_FMT_NV12 ? 1 : 0, bt709, 0, 0, 1 << 16, 1 << 16);
  _scalerInput = input;
  _scalerWidth = width;
  _scalerHeight = height;
  return true;
}

bool VideoTrack::failed(const std::string& message) {
  _muxer.fail(NSError::make(SCRMediaErrorDomain, 0, message));
  return false;
}

// Packed RGB goes through our own picture path where it takes the frame;
// NV12, and what ours does not take, go to swscale.
bool VideoTrack::convert(CMSampleBufferRef& sample, AVFrame& picture) {
  const CVPixelBuffer& pixels = *sample->imageBuffer();
  const int width = pixels.width, height = pixels.height;
  if (pixels.sequence != 0 && convertChanges(pixels, picture)) {
    sample.reset();
    return true;
  }
  _latestSequence = 0;
  if (_picture.convert(pixels, planesOf(picture))) {
    sample.reset();
    return true;
  }
  if (!_source || _source->format != avFormat(pixels.format) || _source->width != width || _source->height != height) {
    _source = borrowingFrame(pixels);
  }
  if (!_source) return failed("Cannot allocate a " + sizeText(width, height) + " picture");
  for (int i = 0; i < 2; ++i) {
    _source->data[i] = const_cast<uint8_t*>(pixels.planes[i]);
    _source->linesize[i] = pixels.strides[i];
  }
  bool scaled = scale(*_source, picture);
  sample.reset();
  return scaled;
}

bool VideoTrack::convertChanges(const CVPixelBuffer& pixels, AVFrame& picture) {
  if (!_latest) _latest = yuv420Frame(_settings.width, _settings.height);
  if (!_latest) return false;
  // What changed is told against the source's frame before, which this
  // track may not have had (a frame left out): then everything is converted.
  // The same frame again (a still screen's repeat) is the same picture.
  const bool known = _latestSequence != 0 && pixels.width == _latestWidth && pixels.height == _latestHeight;
  const bool follows = known && pixels.sequence == _latestSequence + 1;
  const I420Planes latest = planesOf(*_latest);
  if (!(known && pixels.sequence == _latestSequence) &&
      !(follows && _picture.convertChangedRows(pixels, latest, pixels.changedRows)) && !_picture.convert(pixels, latest)) {
    return false;
  }
  _latestSequence = pixels.sequence;
  _latestWidth = pixels.width;
  _latestHeight = pixels.height;
  return av_frame_copy(&picture, _latest.get()) >= 0;
}

bool VideoTrack::scale(const AVFrame& from, AVFrame& to) {
  if (!prepareScaler(static_cast<AVPixelFormat>(from.format), from.width, from.height)) {
    return failed("Cannot scale " + sizeText(from.width, from.height) + " frames to the video size");
  }
  int rc = sws_scale_frame(_scaler.get(), &to, &from);
  if (rc < 0) {
    _muxer.fail(avError("Cannot scale a video frame", rc));
    return false;
  }
  return true;
}

bool VideoTrack::isReadyForMoreMediaData() {
  if (!taking()) return false;
  std::unique_lock<std::mutex> lock(_converting, std::try_to_lock);
  return lock.owns_lock() && !_flushed && _encoding && _encoding->hasFreePicture();
}

bool VideoTrack::appendSampleBuffer(const CMSampleBufferRef& sample) {
  if (!taking() || !sample) return false;
  std::unique_lock<std::mutex> lock(_converting, std::try_to_lock);
  if (!lock.owns_lock() || _flushed || !_encoding) return false;
  return take(sample);
}

bool VideoTrack::take(CMSampleBufferRef sample) {
  const CVPixelBuffer* pixels = sample->imageBuffer();
  if (!pixels || pixels->width <= 0 || pixels->height <= 0) return false;
  int64_t pts = sinceSessionStart(sample->presentationTimeStamp(), kTimeScale);
  if (pts < 0) return false;  // before the session start
  // After a failure nothing more is encoded, so a picture taken here and
  // not handed on is not missed.
  AVFrame* picture = _encoding->freePicture();
  if (!picture) return false;
  if (pts <= _lastPts) pts = _lastPts + 1;
  if (_lastPts >= 0) _frameInterval = pts - _lastPts;
  _lastPts = pts;

  int rc = av_frame_make_writable(picture);
  if (rc < 0) {
    _muxer.fail(avError("Cannot reuse the video frame", rc));
    return false;
  }
  if (!convert(sample, *picture)) return false;
  picture->pts = pts;
  picture->pict_type = AV_PICTURE_TYPE_NONE;
  if (pts - _lastKeyframePts >= kMaxKeyframeInterval) {
    picture->pict_type = AV_PICTURE_TYPE_I;
    _lastKeyframePts = pts;
  }
  _encoding->submit(picture, _frameInterval);
  return true;
}

void VideoTrack::flush() {
  {
    // A frame being converted is queued before the encoder finishes.
    std::lock_guard<std::mutex> guard(_converting);
    _flushed = true;
  }
  _encoding->finish();
  encodeFrame(_encoder.get(), _stream, nullptr, lastFrameDuration());
}

int64_t VideoTrack::lastFrameDuration() const {
  // Until the stop's instant, when the writer was told it; else a frame at
  // the expected rate at most: a screen that was still for a while before
  // the stop does not stretch the file past it.
  if (std::optional<int64_t> end = sessionEnd(kTimeScale); end && _lastPts >= 0 && *end > _lastPts) {
    return *end - _lastPts;
  }
  return std::min(_frameInterval, _expectedFrameInterval);
}
