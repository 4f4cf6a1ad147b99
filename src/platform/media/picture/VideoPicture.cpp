/*
 * Turns a packed RGB frame into the video's 4:2:0 picture, directly when the sizes match and
 * otherwise through one ScaledConversion, which convert makes for the frame's size and
 * convertChangedRows can only reuse.
 */
#include "platform/media/picture/VideoPicture.h"

#include "platform/media/picture/I420Conversion.h"
#include "platform/media/picture/PlaneScaler.h"
#include "platform/media/picture/ScaledConversion.h"

static_assert(VideoPicture::kCubicB == PlaneScaler::kCubicB && VideoPicture::kCubicC == PlaneScaler::kCubicC);

VideoPicture::VideoPicture(int videoWidth, int videoHeight) : _width(videoWidth), _height(videoHeight) {}

// Defined here because the unique_ptr needs the complete ScaledConversion, which the header only
// forward-declares.
VideoPicture::~VideoPicture() = default;

bool VideoPicture::convert(const CVPixelBuffer& frame, const I420Planes& picture) {
  if (!convertsToI420(frame.format)) return false;
  if (frame.width == _width && frame.height == _height) {
    convertToI420(frame, picture, ChromaFilter::Lanczos);
    return true;
  }
  // The size is recorded even when make returns null, so later frames of a refused size return
  // false at once instead of trying to build the scalers again.
  if (frame.width != _scaledFromWidth || frame.height != _scaledFromHeight) {
    _scaled = ScaledConversion::make(frame.width, frame.height, _width, _height);
    _scaledFromWidth = frame.width;
    _scaledFromHeight = frame.height;
  }
  if (!_scaled) return false;
  _scaled->convert(frame, picture);
  return true;
}

bool VideoPicture::convertChangedRows(const CVPixelBuffer& frame, const I420Planes& picture,
                                      const std::vector<RowSpan>& changed) {
  if (!convertsToI420(frame.format)) return false;
  if (changed.empty()) return true;
  if (frame.width == _width && frame.height == _height) return false;
  if (!_scaled || frame.width != _scaledFromWidth || frame.height != _scaledFromHeight) return false;
  for (const RowSpan& rows : changed) _scaled->convertChangedRows(frame, picture, rows.top, rows.bottom);
  return true;
}
