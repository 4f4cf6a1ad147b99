#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/media/picture/I420Conversion.h"
#include "platform/media/picture/PlaneScaler.h"
#include "platform/media/picture/ScaledConversion.h"

namespace {
struct Picture {
  Picture(int width, int height)
      : width(width),
        chromaWidth((width + 1) / 2),
        y(static_cast<size_t>(width) * height),
        cb(static_cast<size_t>(chromaWidth) * ((height + 1) / 2)),
        cr(cb.size()) {}
  I420Planes planes() { return {{y.data(), cb.data(), cr.data()}, {width, chromaWidth, chromaWidth}}; }
  int width, chromaWidth;
  std::vector<uint8_t> y, cb, cr;
};
}  // namespace

// Converted and scaled in bands, a frame comes out byte for byte as when it
// is converted whole and then scaled: at the default screen, at sizes whose
// last band is short or odd, at the largest ratio (the most rows each output
// row reads, which the rings of bands must still hold), and twice in a row
// (each frame starts over).
TEST(ScaledConversionTest, BandsGiveWhatTheWholeFrameGives) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2; swscale scales here";
  struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
  };
  const Case cases[] = {{1170, 2532, 720, 1556}, {101, 75, 40, 30},     {64, 33, 48, 20},
                        {37, 64, 36, 17},        {1280, 999, 320, 250}, {640, 1001, 161, 251}};
  std::mt19937 random(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight));
    auto banded = ScaledConversion::make(c.fromWidth, c.fromHeight, c.toWidth, c.toHeight);
    ASSERT_TRUE(banded);
    for (int frame = 0; frame < 2; ++frame) {
      CVPixelBuffer rgb;
      rgb.width = c.fromWidth;
      rgb.height = c.fromHeight;
      rgb.strides[0] = 4 * c.fromWidth + 8;
      rgb.storage.resize(static_cast<size_t>(rgb.strides[0]) * c.fromHeight);
      for (auto& byte : rgb.storage) byte = static_cast<uint8_t>(random());
      rgb.planes[0] = rgb.storage.data();

      Picture whole(c.fromWidth, c.fromHeight), expected(c.toWidth, c.toHeight), got(c.toWidth, c.toHeight);
      convertToI420(rgb, whole.planes());
      PlaneScaler::make(c.fromWidth, c.fromHeight, c.toWidth, c.toHeight)
          ->scale(whole.y.data(), whole.width, expected.y.data(), expected.width);
      auto chroma = [&](std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
        PlaneScaler::make(whole.chromaWidth, (c.fromHeight + 1) / 2, expected.chromaWidth, (c.toHeight + 1) / 2)
            ->scale(from.data(), whole.chromaWidth, to.data(), expected.chromaWidth);
      };
      chroma(whole.cb, expected.cb);
      chroma(whole.cr, expected.cr);

      banded->convert(rgb, got.planes());
      EXPECT_EQ(got.y, expected.y);
      EXPECT_EQ(got.cb, expected.cb);
      EXPECT_EQ(got.cr, expected.cr);
    }
  }
}

// Where only some rows of a frame changed since the one before, converting
// just those rows gives the picture a whole conversion gives: rows at the
// top and bottom edges, odd ones, a single row, spans close together and far
// apart, at the default screen and at sizes with short last bands.
TEST(ScaledConversionTest, OnlyTheChangedRowsGiveWhatTheWholeFrameGives) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2; swscale scales here";
  struct Size {
    int fromWidth, fromHeight, toWidth, toHeight;
  };
  const Size sizes[] = {{1170, 2532, 720, 1556}, {640, 1001, 161, 251}, {101, 75, 40, 30}};
  const std::vector<std::vector<RowSpan>> changes = {
      {{0, 1}}, {{0, 40}}, {{7, 8}}, {{33, 97}}, {{1, 2}, {3, 70}}, {{10, 12}, {60, 61}}, {{-5, 100000}}};
  std::mt19937 random(7);
  for (const Size& size : sizes) {
    auto scaled = ScaledConversion::make(size.fromWidth, size.fromHeight, size.toWidth, size.toHeight);
    ASSERT_TRUE(scaled);
    CVPixelBuffer rgb;
    rgb.width = size.fromWidth;
    rgb.height = size.fromHeight;
    rgb.strides[0] = 4 * size.fromWidth;
    rgb.storage.resize(static_cast<size_t>(rgb.strides[0]) * size.fromHeight);
    for (auto& byte : rgb.storage) byte = static_cast<uint8_t>(random());
    rgb.planes[0] = rgb.storage.data();
    Picture got(size.toWidth, size.toHeight), expected(size.toWidth, size.toHeight);
    scaled->convert(rgb, got.planes());
    for (std::vector<RowSpan> spans : changes) {
      SCOPED_TRACE(std::to_string(size.fromWidth) + "x" + std::to_string(size.fromHeight) + ", rows from " +
                   std::to_string(spans[0].top));
      for (RowSpan& span : spans) {
        // The last rows of a short frame stand for the bottom edge.
        if (span.top >= size.fromHeight) span = {size.fromHeight - (span.bottom - span.top), size.fromHeight};
        for (int row = std::max(span.top, 0); row < std::min(span.bottom, size.fromHeight); ++row) {
          for (int i = 0; i < rgb.strides[0]; ++i) rgb.storage[static_cast<size_t>(row) * rgb.strides[0] + i] = random();
        }
      }
      for (const RowSpan& span : spans) scaled->convertChangedRows(rgb, got.planes(), span.top, span.bottom);
      scaled->convert(rgb, expected.planes());
      ASSERT_EQ(got.y, expected.y);
      ASSERT_EQ(got.cb, expected.cb);
      ASSERT_EQ(got.cr, expected.cr);
    }
  }
}
