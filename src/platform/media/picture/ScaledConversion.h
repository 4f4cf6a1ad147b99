#pragma once
// A packed RGB frame to a 4:2:0 picture of another size: converted at its
// own size, its colour the mean of 2x2 pixels, and scaled to the picture's
// by our PlaneScaler. In bands of rows, each band scaled as soon as it is
// converted, while its rows are still in the core's cache, so that the
// scaler never waits for a frame-sized plane to come back from memory. The
// bands go into rings of a few bands' rows, which stay in the cache from
// frame to frame.

#include <memory>
#include <vector>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/picture/I420Planes.h"
#include "platform/media/picture/PlaneScaler.h"

class ScaledConversion {
 public:
  // Null where our scaler does not take the sizes (PlaneScaler::make), or
  // where its rings cannot be allocated.
  static std::unique_ptr<ScaledConversion> make(int fromWidth, int fromHeight, int toWidth, int toHeight);

  // `rgb` is of the size it was made for; `to` of the picture's.
  void convert(const CVPixelBuffer& rgb, const I420Planes& to);
  // Where only `rgb`'s rows [top, bottom) differ from the frame that `to`
  // was converted from: writes only the picture's rows those reach, the same
  // bytes as a whole conversion.
  void convertChangedRows(const CVPixelBuffer& rgb, const I420Planes& to, int top, int bottom);

 private:
  ScaledConversion(int width, int height, std::unique_ptr<PlaneScaler> luma, std::unique_ptr<PlaneScaler> cb,
                   std::unique_ptr<PlaneScaler> cr);

  // Converts and scales the bands from source row `from` (a band's first)
  // up to `end`, the scalers going on from where they were started.
  void convertBands(const CVPixelBuffer& rgb, const I420Planes& to, int from, int end);

  int _width, _height, _chromaWidth;
  int _lumaRing, _chromaRing;         // rows in each ring
  std::vector<uint8_t> _y, _cb, _cr;  // the latest rows of the frame at its own size
  std::unique_ptr<PlaneScaler> _luma, _cbScaler, _crScaler;
};
