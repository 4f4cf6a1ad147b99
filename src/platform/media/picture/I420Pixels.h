#pragma once
// What the conversions to 4:2:0 share: BT.709 video-range coefficients in
// fixed point, and how a packed RGB pixel is read.

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/picture/VectorTargets.h"

namespace i420 {
static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

// Fixed point with 15 fraction bits; the rounding is folded into the offsets.
constexpr int kShift = 15;
constexpr int32_t fixed(double v) { return static_cast<int32_t>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
constexpr double kLuma = 219.0 / 255, kChroma = 224.0 / 255;
constexpr double kR = 0.2126, kG = 0.7152, kB = 0.0722;  // BT.709
constexpr int32_t kYR = fixed(kR * kLuma), kYG = fixed(kG * kLuma), kYB = fixed(kB * kLuma);
constexpr int32_t kYOffset = (16 << kShift) + (1 << (kShift - 1));

constexpr uint8_t lumaOf(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>((kYOffset + kYR * r + kYG * g + kYB * b) >> kShift);
}

// Where each channel sits in a pixel read as a little-endian word.
struct Layout {
  int r, g, b;
};

inline uint32_t pixelAt(const uint8_t* row, int x) {
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return p;
}

// Calls `convert.template operator()<L>()` with the layout of `format`, one
// of the packed RGB ones.
template <typename Convert>
void withLayoutOf(PixelFormat format, Convert&& convert) {
  switch (format) {
    case PixelFormat::BGRA:
      return convert.template operator()<Layout{16, 8, 0}>();
    case PixelFormat::RGBA:
      return convert.template operator()<Layout{0, 8, 16}>();
    case PixelFormat::ARGB:
      return convert.template operator()<Layout{8, 16, 24}>();
    case PixelFormat::ABGR:
      return convert.template operator()<Layout{24, 16, 8}>();
    case PixelFormat::NV12:
      break;
  }
}
}  // namespace i420
