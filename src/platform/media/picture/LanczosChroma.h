#pragma once
// The conversion to 4:2:0 with the Lanczos chroma filter (see ChromaFilter),
// in AVX2 where the processor has it and `wideVectors` allows, to the same
// bytes as the portable code.

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/picture/I420Planes.h"

void convertWithLanczosChroma(const CVPixelBuffer& rgb, const I420Planes& out, bool wideVectors);
