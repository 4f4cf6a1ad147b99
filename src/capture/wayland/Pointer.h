#pragma once
// The pointer as a compositor sends it beside the picture, and drawing it
// over a frame: where the compositor offers that, the recorder draws the
// pointer itself, so that it is recorded alike on every desktop, left out
// when not wanted, and the rows it moves over are known to have changed.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/CMSampleBuffer.h"

struct Pointer {
  bool shown = false;              // over the shared picture, with an image
  int x = 0, y = 0;                // where it points, in the compositor's buffer
  int hotspotX = 0, hotspotY = 0;  // where in its image it points from
  int width = 0, height = 0;       // of its image
  std::vector<uint32_t> argb;      // its image, width * height, premultiplied alpha in the top byte

  // The rows it covers of a picture of `pictureWidth` x `pictureHeight`
  // whose corner lies at (`originX`, `originY`) in the compositor's buffer;
  // none when it is not shown or lies off the picture.
  std::optional<RowSpan> rows(int originX, int originY, int pictureWidth, int pictureHeight) const;
};

// Draws `pointer` over `pixels` (one packed plane of 4 bytes a pixel, in any
// of the orders of PixelFormat), whose corner lies at (`originX`, `originY`)
// in the compositor's buffer; the rows it drew on, if any.
std::optional<RowSpan> drawPointer(CVPixelBuffer& pixels, const Pointer& pointer, int originX, int originY);
