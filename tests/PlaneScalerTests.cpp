#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/media/picture/PlaneScaler.h"

namespace {
struct Size {
  int width, height;
};

// The cubic with B = 0 and C = 0.75, in its general form.
double cubic(double x) {
  const double B = 0, C = 0.75;
  x = std::abs(x);
  if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2)
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
  return 0;
}

// `count` samples `step` apart to `to` samples: the cubic stretched by the
// ratio around each output sample's centre, edge samples repeated, weights
// normalised.
std::vector<double> resample(const std::vector<double>& in, size_t offset, int step, int count, int to) {
  std::vector<double> out(to);
  const double ratio = static_cast<double>(count) / to;
  for (int i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * ratio - 0.5;
    double sum = 0, total = 0;
    for (int s = static_cast<int>(std::floor(centre - 2 * ratio)); s <= centre + 2 * ratio; ++s) {
      const double weight = cubic((s - centre) / ratio);
      sum += weight * in[offset + static_cast<size_t>(std::clamp(s, 0, count - 1)) * step];
      total += weight;
    }
    out[i] = sum / total;
  }
  return out;
}
}  // namespace

// Ratios from barely smaller to four times, both ways, odd sizes and a
// padded row: every sample within one step of the exact filter, nothing
// written beyond the output's width, and in AVX-512 (where the processor
// and the ratio allow it) the same bytes as in AVX2.
TEST(PlaneScalerTest, ScalesDownToWithinRoundingOfTheExactFilter) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2; swscale scales here";
  struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
  };
  const Case cases[] = {{1920, 1080, 1280, 720}, {585, 1266, 360, 778}, {64, 48, 32, 24}, {101, 37, 26, 10},
                        {40, 33, 40, 17},        {23, 19, 22, 18},      {16, 16, 4, 4},   {17, 64, 5, 16}};
  std::mt19937 random(11);
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) + " -> " +
                             std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight);
    auto scaler = PlaneScaler::make(c.fromWidth, c.fromHeight, c.toWidth, c.toHeight);
    ASSERT_TRUE(scaler) << name;
    // Smooth areas, sharp edges and noise, at the extremes too.
    const int fromStride = c.fromWidth + 5, toStride = c.toWidth + 3;
    std::vector<uint8_t> from(static_cast<size_t>(fromStride) * c.fromHeight);
    std::vector<double> exact(static_cast<size_t>(c.fromWidth) * c.fromHeight);
    for (int y = 0; y < c.fromHeight; ++y) {
      for (int x = 0; x < c.fromWidth; ++x) {
        int value = (x / 3 + y / 2) % 4 == 0 ? 255 : (x * 7 + y * 3) % 256;
        if (x % 11 == 5) value = static_cast<int>(random() % 256);
        if (y % 9 == 4) value = 0;
        from[static_cast<size_t>(y) * fromStride + x] = static_cast<uint8_t>(value);
        exact[static_cast<size_t>(y) * c.fromWidth + x] = value;
      }
    }
    std::vector<double> down(static_cast<size_t>(c.fromWidth) * c.toHeight);
    for (int x = 0; x < c.fromWidth; ++x) {
      std::vector<double> column = resample(exact, x, c.fromWidth, c.fromHeight, c.toHeight);
      for (int y = 0; y < c.toHeight; ++y) down[static_cast<size_t>(y) * c.fromWidth + x] = column[y];
    }
    const uint8_t kGuard = 0xA5;
    std::vector<uint8_t> to(static_cast<size_t>(toStride) * c.toHeight, kGuard);
    scaler->scale(from.data(), fromStride, to.data(), toStride);
    std::vector<uint8_t> avx2(to.size(), kGuard);
    PlaneScaler::make(c.fromWidth, c.fromHeight, c.toWidth, c.toHeight, PlaneScaler::Vectors::Avx2)
        ->scale(from.data(), fromStride, avx2.data(), toStride);
    EXPECT_EQ(to, avx2) << name << (scaler->avx512() ? " in AVX-512" : "");

    int off = 0;
    for (int y = 0; y < c.toHeight && off < 3; ++y) {
      std::vector<double> row = resample(down, static_cast<size_t>(y) * c.fromWidth, 1, c.fromWidth, c.toWidth);
      for (int x = 0; x < c.toWidth; ++x) {
        const double want = std::clamp(row[x], 0.0, 255.0);
        const int got = to[static_cast<size_t>(y) * toStride + x];
        if (std::abs(got - want) > 1) {
          ADD_FAILURE() << name << ": sample " << x << "," << y << " is " << got << ", exactly " << want;
          ++off;
        }
      }
      for (int x = c.toWidth; x < toStride; ++x) {
        ASSERT_EQ(to[static_cast<size_t>(y) * toStride + x], kGuard)
            << name << ": written beyond the width in row " << y;
      }
    }
  }
}

// Where the processor has AVX-512, the planes of the default screen take it;
// those whose 16 samples across read beyond one window (four times smaller
// with 16 taps) stay in AVX2.
TEST(PlaneScalerTest, TakesAvx512WhereTheRatioAllows) {
  if (!__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vnni")) {
    GTEST_SKIP() << "this processor has no AVX-512 with VNNI";
  }
  EXPECT_TRUE(PlaneScaler::make(1170, 2532, 720, 1556)->avx512());
  EXPECT_TRUE(PlaneScaler::make(1920, 1080, 640, 360)->avx512());
  EXPECT_FALSE(PlaneScaler::make(256, 64, 64, 16)->avx512());
  EXPECT_FALSE(PlaneScaler::make(1170, 2532, 720, 1556, PlaneScaler::Vectors::Avx2)->avx512());
}

// What the filters here do not take is left to swscale.
TEST(PlaneScalerTest, LeavesGrowingTinyAndOverFourTimesSmallerPlanesAlone) {
  const Size refused[][2] = {{{32, 32}, {33, 32}},  {{32, 32}, {32, 33}},  {{15, 40}, {10, 20}}, {{40, 15}, {20, 10}},
                             {{200, 20}, {40, 10}}, {{20, 200}, {10, 40}}, {{32, 32}, {0, 16}}};
  for (const auto& sizes : refused) {
    EXPECT_FALSE(PlaneScaler::make(sizes[0].width, sizes[0].height, sizes[1].width, sizes[1].height))
        << sizes[0].width << "x" << sizes[0].height << " -> " << sizes[1].width << "x" << sizes[1].height;
  }
}
