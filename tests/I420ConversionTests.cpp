#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/media/picture/I420Conversion.h"

namespace {
struct Rgb {
  double r, g, b;
};

// BT.709, video range, computed exactly.
double luma(Rgb p) { return 16 + (0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b) * 219 / 255; }
double cb(Rgb p) { return 128 + (-0.2126 * p.r - 0.7152 * p.g + 0.9278 * p.b) / 1.8556 * 224 / 255; }
double cr(Rgb p) { return 128 + (0.7874 * p.r - 0.7152 * p.g - 0.0722 * p.b) / 1.5748 * 224 / 255; }

struct Order {
  PixelFormat format;
  const char* name;
  int r, g, b;  // byte offsets within a pixel
};
}  // namespace

// Every byte order, even and odd sizes, a row padded beyond the picture,
// both chroma filters, the vector code (AVX2, and AVX-512 where the
// processor has it, a row's rest in the narrower code) and the portable
// one: each sample within one step of the exact value, and the vector
// code's the same bytes as the portable code's;
// chroma from the mean of its 2x2 pixels, an odd edge's pixels counted
// twice, or from the 12x12 pixels around them weighted by the Lanczos
// filter, edges repeated.
TEST(I420ConversionTest, EveryByteOrderAndSizeGivesTheExactValuesToWithinRounding) {
  const Order orders[] = {{PixelFormat::BGRA, "BGRA", 2, 1, 0},
                          {PixelFormat::RGBA, "RGBA", 0, 1, 2},
                          {PixelFormat::ARGB, "ARGB", 1, 2, 3},
                          {PixelFormat::ABGR, "ABGR", 3, 2, 1}};
  const std::pair<int, int> sizes[] = {{64, 8}, {37, 9}, {1, 1}, {2, 3}, {83, 30}};
  struct Filter {
    ChromaFilter filter;
    const char* name;
    std::vector<double> taps;  // across and down, from the sample's first pixel
    int first;                 // where the taps start, from that pixel
  };
  // Three lobes, halving: sinc(d / 2) sinc(d / 6) from 5.5 pixels left of the
  // centre to 5.5 right, normalised.
  std::vector<double> lanczos;
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 12; ++i) {
    double d = std::abs(i - 5.5) / 2;
    lanczos.push_back(std::sin(pi * d) / (pi * d) * std::sin(pi * d / 3) / (pi * d / 3));
  }
  double total = 0;
  for (double weight : lanczos) total += weight;
  for (double& weight : lanczos) weight /= total;
  const Filter filters[] = {{ChromaFilter::Mean, "mean", {0.5, 0.5}, 0},
                            {ChromaFilter::Lanczos, "Lanczos", lanczos, -5}};
  std::mt19937 random(7);
  for (const auto& order : orders) {
    for (const auto& filter : filters) {
      for (auto [width, height] : sizes) {
        CVPixelBuffer rgb;
        rgb.format = order.format;
        rgb.width = width;
        rgb.height = height;
        rgb.strides[0] = width * 4 + 12;
        rgb.storage.resize(static_cast<size_t>(rgb.strides[0]) * height);
        for (auto& byte : rgb.storage) byte = static_cast<uint8_t>(random());
        rgb.planes[0] = rgb.storage.data();
        auto at = [&](int x, int y) {
          const uint8_t* p = rgb.planes[0] + y * rgb.strides[0] + 4 * x;
          return Rgb{double(p[order.r]), double(p[order.g]), double(p[order.b])};
        };
        std::vector<uint8_t> portable;
        for (bool wide : {false, true}) {
          SCOPED_TRACE(std::string(order.name) + " " + filter.name + (wide ? " wide " : " portable ") +
                       std::to_string(width) + "x" + std::to_string(height));
          const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
          std::vector<uint8_t> y(width * height), u(chromaWidth * chromaHeight), v(chromaWidth * chromaHeight);
          convertToI420(rgb, {{y.data(), u.data(), v.data()}, {width, chromaWidth, chromaWidth}}, filter.filter, wide);
          std::vector<uint8_t> all = y;
          all.insert(all.end(), u.begin(), u.end());
          all.insert(all.end(), v.begin(), v.end());
          if (wide) {
            EXPECT_EQ(all, portable);
          }
          portable = all;

          int worst = 0;
          for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x) {
              worst = std::max(worst, std::abs(y[row * width + x] - static_cast<int>(std::lround(luma(at(x, row))))));
            }
          }
          for (int row = 0; row < chromaHeight; ++row) {
            for (int x = 0; x < chromaWidth; ++x) {
              Rgb mean{0, 0, 0};
              const int taps = static_cast<int>(filter.taps.size());
              for (int dy = 0; dy < taps; ++dy) {
                for (int dx = 0; dx < taps; ++dx) {
                  Rgb p = at(std::clamp(2 * x + filter.first + dx, 0, width - 1),
                             std::clamp(2 * row + filter.first + dy, 0, height - 1));
                  double weight = filter.taps[dx] * filter.taps[dy];
                  mean = {mean.r + p.r * weight, mean.g + p.g * weight, mean.b + p.b * weight};
                }
              }
              auto exact = [](double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 255.0))); };
              worst = std::max(worst, std::abs(u[row * chromaWidth + x] - exact(cb(mean))));
              worst = std::max(worst, std::abs(v[row * chromaWidth + x] - exact(cr(mean))));
            }
          }
          EXPECT_LE(worst, 1);
        }
      }
    }
  }
}
