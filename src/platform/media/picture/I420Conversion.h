#pragma once
// Packed 8-bit RGB (any of the four byte orders) to planar 4:2:0, BT.709,
// video range, at the same size, each sample within one step of rounding of
// the exact value, in one pass over the picture, in AVX2 or AVX-512 where the
// processor has them (docs/performance.md has the figures).

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/picture/I420Planes.h"

// How the colour of 2x2 pixels becomes one chroma sample.
enum class ChromaFilter {
  // Their mean (an odd last row or column counts its own pixels twice): the
  // quickest, for a picture that is scaled down afterwards.
  Mean,
  // The Lanczos filter (three lobes) that halves the size, 12 taps across
  // and down over the pixels around them, edges repeated: within rounding
  // of an exact subsampling, for a picture kept at its size.
  Lanczos,
};

// True for the formats convertToI420 takes: the packed RGB ones.
bool convertsToI420(PixelFormat format);

// `wideVectors` lets either filter run in the widest vectors the processor
// has (AVX2; for the mean, AVX-512 too), to the same bytes; without, the
// portable code, as the tests compare.
void convertToI420(const CVPixelBuffer& rgb, const I420Planes& out, ChromaFilter filter = ChromaFilter::Mean,
                   bool wideVectors = true);
