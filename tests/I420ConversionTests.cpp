#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/media/ffmpeg/I420Conversion.h"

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

// Every byte order, even and odd sizes, a row padded beyond the picture:
// each sample within one step of the exact value; chroma from the mean of
// its 2x2 pixels, an odd edge's pixels counted twice.
TEST(I420ConversionTest, EveryByteOrderAndSizeGivesTheExactValuesToWithinRounding) {
  const Order orders[] = {{PixelFormat::BGRA, "BGRA", 2, 1, 0},
                          {PixelFormat::RGBA, "RGBA", 0, 1, 2},
                          {PixelFormat::ARGB, "ARGB", 1, 2, 3},
                          {PixelFormat::ABGR, "ABGR", 3, 2, 1}};
  const std::pair<int, int> sizes[] = {{64, 8}, {37, 9}, {1, 1}, {2, 3}};
  std::mt19937 random(7);
  for (const auto& order : orders) {
    for (auto [width, height] : sizes) {
      SCOPED_TRACE(std::string(order.name) + " " + std::to_string(width) + "x" + std::to_string(height));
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

      const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
      std::vector<uint8_t> y(width * height), u(chromaWidth * chromaHeight), v(chromaWidth * chromaHeight);
      convertToI420(rgb, {{y.data(), u.data(), v.data()}, {width, chromaWidth, chromaWidth}});

      int worst = 0;
      for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
          worst = std::max(worst, std::abs(y[row * width + x] - static_cast<int>(std::lround(luma(at(x, row))))));
        }
      }
      for (int row = 0; row < chromaHeight; ++row) {
        for (int x = 0; x < chromaWidth; ++x) {
          Rgb mean{0, 0, 0};
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              Rgb p = at(std::min(2 * x + dx, width - 1), std::min(2 * row + dy, height - 1));
              mean = {mean.r + p.r / 4, mean.g + p.g / 4, mean.b + p.b / 4};
            }
          }
          worst = std::max(worst, std::abs(u[row * chromaWidth + x] - static_cast<int>(std::lround(cb(mean)))));
          worst = std::max(worst, std::abs(v[row * chromaWidth + x] - static_cast<int>(std::lround(cr(mean)))));
        }
      }
      EXPECT_LE(worst, 1);
    }
  }
}
