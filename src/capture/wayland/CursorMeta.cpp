#include "capture/wayland/CursorMeta.h"

#include <spa/param/video/raw.h>

#include <cstring>

namespace {

// A side larger than any pointer a compositor draws.
constexpr uint32_t kMostSide = 1024;

// Where red, green, blue and alpha lie in a pixel of the image's format;
// alpha -1 for an opaque format. False for a format not known here.
struct Layout {
  int red, green, blue, alpha;
};
bool layoutOf(uint32_t format, Layout& layout) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA: layout = {0, 1, 2, 3}; return true;
    case SPA_VIDEO_FORMAT_BGRA: layout = {2, 1, 0, 3}; return true;
    case SPA_VIDEO_FORMAT_ARGB: layout = {1, 2, 3, 0}; return true;
    case SPA_VIDEO_FORMAT_ABGR: layout = {3, 2, 1, 0}; return true;
    case SPA_VIDEO_FORMAT_RGBx: layout = {0, 1, 2, -1}; return true;
    case SPA_VIDEO_FORMAT_BGRx: layout = {2, 1, 0, -1}; return true;
    default: return false;
  }
}

// Reads the image at `bitmapOffset` in the metadata (`size` bytes in all)
// into `pointer`; false, the image dropped, when it has none or it does not
// fit.
bool readImage(const spa_meta_cursor* cursor, uint32_t size, Pointer& pointer) {
  pointer.width = pointer.height = 0;
  pointer.argb.clear();
  const uint32_t at = cursor->bitmap_offset;
  if (at < sizeof(spa_meta_cursor) || size < sizeof(spa_meta_bitmap) || at > size - sizeof(spa_meta_bitmap)) return false;
  spa_meta_bitmap bitmap;
  std::memcpy(&bitmap, reinterpret_cast<const uint8_t*>(cursor) + at, sizeof bitmap);
  Layout layout{};
  const uint32_t width = bitmap.size.width, height = bitmap.size.height;
  if (bitmap.offset < sizeof(spa_meta_bitmap) || width == 0 || height == 0 || width > kMostSide ||
      height > kMostSide || bitmap.stride < 0 || static_cast<uint32_t>(bitmap.stride) < width * 4 ||
      !layoutOf(bitmap.format, layout)) {
    return false;
  }
  const uint64_t end = uint64_t{at} + bitmap.offset + uint64_t{static_cast<uint32_t>(bitmap.stride)} * (height - 1) + width * 4;
  if (end > size) return false;
  const uint8_t* rows = reinterpret_cast<const uint8_t*>(cursor) + at + bitmap.offset;
  pointer.width = static_cast<int>(width);
  pointer.height = static_cast<int>(height);
  pointer.argb.resize(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = rows + static_cast<size_t>(y) * bitmap.stride;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + x * 4;
      const uint32_t alpha = layout.alpha < 0 ? 255 : p[layout.alpha];
      pointer.argb[static_cast<size_t>(y) * width + x] =
          alpha << 24 | uint32_t{p[layout.red]} << 16 | uint32_t{p[layout.green]} << 8 | p[layout.blue];
    }
  }
  return true;
}

}  // namespace

bool readCursorMeta(spa_buffer* buffer, Pointer& pointer) {
  auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(buffer, SPA_META_Cursor));
  if (!meta || !meta->data || meta->size < sizeof(spa_meta_cursor)) return false;
  const bool wasShown = pointer.shown;
  const int wasX = pointer.x, wasY = pointer.y;
  const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
  if (!spa_meta_cursor_is_valid(cursor)) {
    pointer.shown = false;
    return wasShown;
  }
  pointer.x = cursor->position.x;
  pointer.y = cursor->position.y;
  // Without an image, the one before stays.
  const bool newImage = cursor->bitmap_offset != 0;
  if (newImage) {
    readImage(cursor, meta->size, pointer);
    pointer.hotspotX = cursor->hotspot.x;
    pointer.hotspotY = cursor->hotspot.y;
  }
  pointer.shown = pointer.width > 0;
  return newImage || pointer.shown != wasShown || (pointer.shown && (pointer.x != wasX || pointer.y != wasY));
}
