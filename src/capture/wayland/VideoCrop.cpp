/*
 * Clips a rectangle to a buffer's bounds and narrows a picture to it in place.
 */
#include "capture/wayland/VideoCrop.h"

#include <algorithm>

std::optional<PictureArea> cropWithin(PictureArea area, int width, int height) {
  // In 64 bits: a compositor's numbers may be anything.
  const long long left = std::max(0LL, static_cast<long long>(area.x));
  const long long top = std::max(0LL, static_cast<long long>(area.y));
  // The right edge counts from the unclipped corner: x -10 with width 100 leaves columns 0 to 90.
  // A negative width counts as 0, so nothing is left.
  const long long right = std::min<long long>(width, static_cast<long long>(area.x) + std::max(area.width, 0));
  const long long bottom = std::min<long long>(height, static_cast<long long>(area.y) + std::max(area.height, 0));
  if (left >= right || top >= bottom) return std::nullopt;
  PictureArea clipped{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                      static_cast<int>(bottom - top)};
  if (clipped == PictureArea{0, 0, width, height}) return std::nullopt;
  return clipped;
}

void cropPixels(CVPixelBuffer& pixels, const PictureArea& area) {
  pixels.planes[0] += static_cast<size_t>(area.y) * pixels.strides[0] + static_cast<size_t>(area.x) * 4;
  pixels.width = area.width;
  pixels.height = area.height;
  std::vector<RowSpan> inside;
  for (const RowSpan& rows : pixels.changedRows) {
    // Rows 50 to 200, with an area at y 100 of height 80, become 0 to 80; spans wholly outside are
    // dropped.
    const int top = std::max(rows.top - area.y, 0), bottom = std::min(rows.bottom - area.y, area.height);
    if (top < bottom) inside.push_back({top, bottom});
  }
  pixels.changedRows = std::move(inside);
}
