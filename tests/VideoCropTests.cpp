// The part of a compositor's buffer that holds a shared window.

#include <gtest/gtest.h>

#include "capture/wayland/VideoCrop.h"

namespace {

TEST(VideoCropTest, TheAreaIsClippedToThePictureAndTheWholeIsNoCrop) {
  struct Case {
    const char* what;
    PictureArea area;
    std::optional<PictureArea> crop;
  };
  const Case cases[] = {
      {"inside", {10, 20, 300, 200}, PictureArea{10, 20, 300, 200}},
      {"the whole picture", {0, 0, 640, 480}, std::nullopt},
      {"past the right and bottom", {600, 400, 300, 200}, PictureArea{600, 400, 40, 80}},
      {"before the left and top", {-50, -30, 300, 200}, PictureArea{0, 0, 250, 170}},
      {"larger than the picture", {-10, -10, 5000, 5000}, std::nullopt},
      {"outside", {700, 0, 100, 100}, std::nullopt},
      {"empty", {10, 10, 0, 100}, std::nullopt},
      {"a side so large it wraps", {100, 100, 2147483647, 2147483647}, PictureArea{100, 100, 540, 380}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cropWithin(c.area, 640, 480), c.crop);
  }
}

TEST(VideoCropTest, ACropStartsAtItsCornerAndKeepsOnlyItsChangedRows) {
  auto pixels = CVPixelBuffer::make(PixelFormat::BGRA, 64, 48);
  pixels->planes[0][(10 * 64 + 5) * 4] = 0x7f;  // the crop's first pixel
  pixels->sequence = 3;
  pixels->changedRows = {{0, 5}, {8, 12}, {20, 30}, {40, 48}};
  uint8_t* const start = pixels->planes[0];
  cropPixels(*pixels, {5, 10, 20, 16});
  EXPECT_EQ(pixels->width, 20);
  EXPECT_EQ(pixels->height, 16);
  EXPECT_EQ(pixels->strides[0], 64 * 4);  // the buffer's rows, not copied
  EXPECT_EQ(pixels->planes[0], start + (10 * 64 + 5) * 4);
  EXPECT_EQ(pixels->planes[0][0], 0x7f);
  // Rows 8-12 and 20-30 of the buffer are rows 0-2 and 10-16 of the crop;
  // the others lie outside it.
  ASSERT_EQ(pixels->changedRows.size(), 2u);
  EXPECT_EQ(pixels->changedRows[0].top, 0);
  EXPECT_EQ(pixels->changedRows[0].bottom, 2);
  EXPECT_EQ(pixels->changedRows[1].top, 10);
  EXPECT_EQ(pixels->changedRows[1].bottom, 16);
  EXPECT_EQ(pixels->sequence, 3u);
}

}  // namespace
