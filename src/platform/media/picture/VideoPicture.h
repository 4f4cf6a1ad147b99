#pragma once
// The picture room: our own conversion of a screen's packed 8-bit RGB (any
// of the four byte orders) into the video's planar 4:2:0 picture (BT.709,
// video range), scaled down where the screen is larger. Planar entry points
// (I420Conversion.h, ScaledConversion.h, PlaneScaler.h) over row kernels in
// AVX2 and AVX-512 with portable fallbacks; nothing here knows FFmpeg.
//
// VideoPicture is the one entry the video track calls; what it does not take
// the track hands to swscale, with the same cubic (kCubicB, kCubicC).

#include <memory>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/picture/I420Planes.h"

class ScaledConversion;

class VideoPicture {
 public:
  // The cubic a scaler that stands in for ours is given.
  static constexpr double kCubicB = 0, kCubicC = 0.75;

  VideoPicture(int videoWidth, int videoHeight);
  ~VideoPicture();
  VideoPicture(const VideoPicture&) = delete;
  VideoPicture& operator=(const VideoPicture&) = delete;

  // Writes `frame` into `picture` (of the video's size) and returns true: at
  // the video's size with the colour Lanczos-filtered, at another size
  // converted in bands and scaled. False, writing nothing, for what ours does
  // not take: NV12, a size that grows or shrinks over 4 times, a plane under
  // 16 samples, or a processor without AVX2. One thread at a time.
  bool convert(const CVPixelBuffer& frame, const I420Planes& picture);
  // As convert, where `frame` differs from the one `picture` was converted
  // from by the call before only in `changed` rows: writes only what those
  // rows reach. False, writing nothing, where only a whole conversion will
  // do: another size, or rows that changed in a frame of the video's size
  // (its colour filter reaches across rows).
  bool convertChangedRows(const CVPixelBuffer& frame, const I420Planes& picture, const std::vector<RowSpan>& changed);

 private:
  const int _width, _height;
  std::unique_ptr<ScaledConversion> _scaled;  // for frames of the size below
  int _scaledFromWidth = 0, _scaledFromHeight = 0;
};
