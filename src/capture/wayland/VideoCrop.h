#pragma once
// The part of a compositor's buffer that holds the picture. A desktop that
// shares a window may send buffers of the monitor's size and mark the
// window's rectangle on each (GNOME does); the recording shows only that
// rectangle. Cropping moves no pixels: the frame's plane starts at the
// rectangle's corner and keeps the buffer's stride.

#include <optional>
#include <vector>

#include "platform/media/CMSampleBuffer.h"

struct PictureArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PictureArea&) const = default;
};

// `area` clipped to a width x height picture; absent when nothing of it is
// left, or when it is the whole picture (nothing to crop).
std::optional<PictureArea> cropWithin(PictureArea area, int width, int height);

// `pixels` (one packed plane of 4 bytes a pixel) shows `area` only, which
// lies within it; the rows that changed become the area's own.
void cropPixels(CVPixelBuffer& pixels, const PictureArea& area);
