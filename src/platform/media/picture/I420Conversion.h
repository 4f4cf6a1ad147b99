#pragma once
// Packed 8-bit RGB (any of the four byte orders) to planar 4:2:0, BT.709,
// video range, at the same size, each sample within one step of rounding of
// the exact value. One pass over the picture: 0.8 ms at 1170x2532 with the
// 2x2 mean in AVX2 (1.6 ms in portable code; on a later machine 0.35 ms in
// AVX-512 against 1.2 in portable code), where swscale, which filters the
// colour of every pixel with its scaling kernel, spent 2.7 ms more on the
// same frame; 0.65 ms at 1280x720 with the Lanczos filter in AVX2 (1.05 ms in
// portable code).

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
