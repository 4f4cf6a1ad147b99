#include "host/SampleMeasures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kStep = 4;
// Brighter than this (of 255) in any channel is not black: a black screen
// with its noise of compression or dithering stays under it. 31: the three
// low bits of a byte, so that one mask tells a whole pixel.
constexpr int kDark = 31;
constexpr uint32_t kOverDark = 0xe0e0e0e0u;

struct Fnv {
  uint64_t hash = 1469598103934665603ull;
  void add(uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; }
};

}  // namespace

double peakOf(const AudioBlock& block) {
  const size_t count = static_cast<size_t>(block.frames) * static_cast<size_t>(std::max(block.channels, 0));
  double peak = 0;
  if (block.format == SampleFormat::S16) {
    const size_t n = std::min(count, block.data.size() / sizeof(int16_t));
    int most = 0;
    for (size_t i = 0; i < n; ++i) {
      int16_t sample;
      std::memcpy(&sample, block.data.data() + i * sizeof sample, sizeof sample);
      most = std::max(most, std::abs(static_cast<int>(sample)));
    }
    peak = most / 32768.0;
  } else {
    const size_t n = std::min(count, block.data.size() / sizeof(float));
    for (size_t i = 0; i < n; ++i) {
      float sample;
      std::memcpy(&sample, block.data.data() + i * sizeof sample, sizeof sample);
      if (std::isfinite(sample)) peak = std::max(peak, static_cast<double>(std::fabs(sample)));
    }
  }
  return std::min(peak, 1.0);
}

RecordingGuard::Look lookOf(const CVPixelBuffer& frame) {
  // A packed pixel is hashed whole, read as a little-endian word, its alpha
  // left out (it is unused, and may hold anything); NV12 by its brightness
  // alone.
  const bool packed = frame.format != PixelFormat::NV12;
  const int alphaShift = frame.format == PixelFormat::BGRA || frame.format == PixelFormat::RGBA ? 24 : 0;
  const uint32_t colours = ~(0xffu << alphaShift);
  Fnv fingerprint;
  bool light = false;
  if (!frame.planes[0]) return {true, fingerprint.hash};
  for (int y = 0; y < frame.height; y += kStep) {
    const uint8_t* row = frame.planes[0] + static_cast<ptrdiff_t>(y) * frame.strides[0];
    for (int x = 0; x < frame.width; x += kStep) {
      if (packed) {
        uint32_t pixel;
        std::memcpy(&pixel, row + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
        pixel &= colours;
        fingerprint.hash = (fingerprint.hash ^ pixel) * 1099511628211ull;
        light = light || (pixel & kOverDark) != 0;
      } else {
        // NV12 is full range: 0 is black.
        const uint8_t luma = row[x];
        fingerprint.add(luma);
        light = light || luma > kDark;
      }
    }
  }
  return {!light, fingerprint.hash};
}
