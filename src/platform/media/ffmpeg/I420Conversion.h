#pragma once
// Packed 8-bit RGB (any of the four byte orders) to planar 4:2:0, BT.709,
// video range, at the same size: each chroma sample is the mean of its 2x2
// pixels (an odd last row or column counts its own pixels twice), each
// sample within one step of rounding of the exact value. One pass over the
// picture: 1.3 ms at 1170x2532 where swscale, which filters the colour of
// every pixel with its scaling kernel, spends 2.7 ms more on the same frame.

#include <cstdint>

#include "platform/media/CMSampleBuffer.h"

struct I420Planes {
  uint8_t* data[3];  // Y, then Cb and Cr at half size, rounded up
  int strides[3];
};

// True for the formats convertToI420 takes: the packed RGB ones.
bool convertsToI420(PixelFormat format);

void convertToI420(const CVPixelBuffer& rgb, const I420Planes& out);
