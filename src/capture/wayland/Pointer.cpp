/*
 * Finds the rows of a picture that the pointer's image covers and blends the image over them.
 * drawPointer takes its row range from Pointer::rows, already cut to the picture, and cuts the
 * columns itself. PointerFrames keeps the returned rows to know which ones to restore when it uses
 * a buffer again.
 */
#include "capture/wayland/Pointer.h"

#include <algorithm>

namespace {

// Where red, green and blue lie in a pixel of `format`.
struct Channels {
  // Byte offsets within the pixel in memory; the fourth byte is never written.
  int red, green, blue;
};
Channels channelsOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGBA: return {0, 1, 2};
    case PixelFormat::ARGB: return {1, 2, 3};
    case PixelFormat::ABGR: return {3, 2, 1};
    default: return {2, 1, 0};  // BGRA
  }
}

}  // namespace

std::optional<RowSpan> Pointer::rows(int originX, int originY, int pictureWidth, int pictureHeight) const {
  if (!shown || width <= 0 || height <= 0) return std::nullopt;
  const long long left = static_cast<long long>(x) - hotspotX - originX;
  const long long top = static_cast<long long>(y) - hotspotY - originY;
  if (left >= pictureWidth || left + width <= 0) return std::nullopt;
  // The end row is excluded: top -5 and height 24 give rows 0 to 19.
  const long long from = std::max(0LL, top), to = std::min<long long>(pictureHeight, top + height);
  if (from >= to) return std::nullopt;
  return RowSpan{static_cast<int>(from), static_cast<int>(to)};
}

std::optional<RowSpan> drawPointer(CVPixelBuffer& pixels, const Pointer& pointer, int originX, int originY) {
  const std::optional<RowSpan> rows = pointer.rows(originX, originY, pixels.width, pixels.height);
  // NV12 has no 4-byte pixels and would fall into the BGRA default of channelsOf.
  if (!rows || pixels.format == PixelFormat::NV12) return std::nullopt;
  const Channels at = channelsOf(pixels.format);
  const int left = pointer.x - pointer.hotspotX - originX, top = pointer.y - pointer.hotspotY - originY;
  // Columns of the image, not of the picture: left -3 starts at column 3.
  const int firstColumn = std::max(0, -left), endColumn = std::min(pointer.width, pixels.width - left);
  for (int y = rows->top; y < rows->bottom; ++y) {
    const uint32_t* from = pointer.argb.data() + static_cast<size_t>(y - top) * pointer.width;
    uint8_t* to = pixels.planes[0] + static_cast<size_t>(y) * pixels.strides[0];
    for (int column = firstColumn; column < endColumn; ++column) {
      const uint32_t colour = from[column];
      const unsigned alpha = colour >> 24;
      if (alpha == 0) continue;
      uint8_t* pixel = to + static_cast<size_t>(left + column) * 4;
      // Premultiplied: the image's colour plus what shows through it.
      auto over = [&](int channel, unsigned value) {
        // Adding 127 rounds to nearest: value 100 at alpha 128 over 200 gives 100 + 100 = 200. The
        // cap stops a value brighter than its alpha from wrapping.
        pixel[channel] = static_cast<uint8_t>(std::min(255u, value + (pixel[channel] * (255 - alpha) + 127) / 255));
      };
      over(at.red, (colour >> 16) & 0xff);
      over(at.green, (colour >> 8) & 0xff);
      over(at.blue, colour & 0xff);
    }
  }
  return rows;
}
