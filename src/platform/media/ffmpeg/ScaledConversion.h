#pragma once
// A packed RGB frame to a 4:2:0 picture of another size: converted at its
// own size, its colour the mean of 2x2 pixels, and scaled to the picture's
// by our PlaneScaler. In bands of rows, each band scaled as soon as it is
// converted, while its rows are still in the core's cache: the whole frame
// converted first left its 4.4 MB at 1170x2532 to be read back from memory
// (the scaler's loads waited on it).

#include <memory>
#include <vector>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/ffmpeg/I420Planes.h"
#include "platform/media/ffmpeg/PlaneScaler.h"

class ScaledConversion {
 public:
  // Null where our scaler does not take the sizes (PlaneScaler::make), or
  // where the frame at its own size cannot be allocated.
  static std::unique_ptr<ScaledConversion> make(int fromWidth, int fromHeight, int toWidth, int toHeight);

  // `rgb` is of the size it was made for; `to` of the picture's.
  void convert(const CVPixelBuffer& rgb, const I420Planes& to);

 private:
  ScaledConversion(int width, int height, std::unique_ptr<PlaneScaler> luma, std::unique_ptr<PlaneScaler> cb,
                   std::unique_ptr<PlaneScaler> cr);

  int _width, _height, _chromaWidth;
  std::vector<uint8_t> _y, _cb, _cr;  // the frame at its own size
  std::unique_ptr<PlaneScaler> _luma, _cbScaler, _crScaler;
};
