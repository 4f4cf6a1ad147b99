// The pointer a compositor sends beside the picture: read from a buffer's
// metadata, drawn over a frame, and the frames it is drawn into, which are
// copies that must show the picture exactly, the pointer where it is and
// nothing of where it was, and tell every row that changed.

#include <gtest/gtest.h>

#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/wayland/CursorMeta.h"
#include "capture/wayland/Pointer.h"
#include "capture/wayland/PointerFrames.h"
#include "capture/wayland/ScreenCastSteps.h"

namespace {

// The pointer beside the picture where the portal offers it, so that it is
// drawn alike everywhere and left out by not drawing it; else as offered.
TEST(PointerTest, ThePortalIsAskedForThePointerBesideThePictureWhereItOffersThat) {
  struct Case {
    bool cursor;
    uint32_t offered;  // AvailableCursorModes: 1 hidden, 2 drawn in, 4 beside the picture
    uint32_t asked;
  };
  const Case cases[] = {
      {true, 7, 4}, {true, 3, 2}, {true, 2, 2}, {true, 1, 0}, {true, 0, 0},
      {false, 7, 1}, {false, 6, 4}, {false, 5, 1}, {false, 2, 0}, {false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal::cursorModeFor(c.cursor, c.offered), c.asked) << "cursor " << c.cursor << ", offered " << c.offered;
  }
}

Pointer opaqueSquare(int side, uint32_t argb, int x, int y) {
  Pointer pointer;
  pointer.shown = true;
  pointer.x = x;
  pointer.y = y;
  pointer.width = pointer.height = side;
  pointer.argb.assign(static_cast<size_t>(side) * side, argb);
  return pointer;
}

TEST(PointerTest, IsDrawnPremultipliedInEachOrderOfTheChannels) {
  struct Case {
    PixelFormat format;
    int red, green, blue;  // where each lies in a pixel
  };
  const Case cases[] = {{PixelFormat::BGRA, 2, 1, 0}, {PixelFormat::RGBA, 0, 1, 2}, {PixelFormat::ARGB, 1, 2, 3},
                        {PixelFormat::ABGR, 3, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto pixels = CVPixelBuffer::make(c.format, 4, 1);
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = pixels->planes[0] + x * 4;
      p[c.red] = 100, p[c.green] = 150, p[c.blue] = 200;
    }
    Pointer pointer;
    pointer.shown = true;
    pointer.width = 3, pointer.height = 1;
    // Opaque red; green at half alpha, premultiplied; nothing.
    pointer.argb = {0xffff0000u, 0x80004000u, 0x00000000u};
    ASSERT_TRUE(drawPointer(*pixels, pointer, 0, 0));
    auto rgb = [&](int x) {
      const uint8_t* p = pixels->planes[0] + x * 4;
      return std::vector<int>{p[c.red], p[c.green], p[c.blue]};
    };
    EXPECT_EQ(rgb(0), (std::vector<int>{255, 0, 0}));
    // The colour, and 127/255 of what lies under it.
    EXPECT_EQ(rgb(1), (std::vector<int>{50, 64 + 75, 100}));
    EXPECT_EQ(rgb(2), (std::vector<int>{100, 150, 200}));
    EXPECT_EQ(rgb(3), (std::vector<int>{100, 150, 200}));
  }
}

TEST(PointerTest, IsClippedToThePictureAndPlacedByItsHotspotAndThePicturesCorner) {
  struct Case {
    const char* what;
    int x, y;              // where it points; its hotspot is (1, 1) of 4x4
    int originX, originY;  // the picture's corner in the compositor's buffer
    std::optional<RowSpan> rows;
    int pixelsDrawn;
  };
  const Case cases[] = {
      {"inside", 3, 3, 0, 0, RowSpan{2, 6}, 16},
      {"in a picture cropped from the buffer", 8, 8, 5, 5, RowSpan{2, 6}, 16},
      {"past the top left", -1, 0, 0, 0, RowSpan{0, 3}, 2 * 3},
      {"past the bottom right", 9, 7, 0, 0, RowSpan{6, 8}, 2 * 2},
      {"right of the picture", 11, 3, 0, 0, std::nullopt, 0},
      {"above the picture", 3, -3, 0, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pixels = CVPixelBuffer::make(PixelFormat::BGRA, 10, 8);
    Pointer pointer = opaqueSquare(4, 0xffffffffu, c.x, c.y);
    pointer.hotspotX = pointer.hotspotY = 1;
    const auto rows = drawPointer(*pixels, pointer, c.originX, c.originY);
    ASSERT_EQ(rows.has_value(), c.rows.has_value());
    if (rows) {
      EXPECT_EQ(rows->top, c.rows->top);
      EXPECT_EQ(rows->bottom, c.rows->bottom);
    }
    int drawn = 0;
    for (uint8_t byte : pixels->storage) drawn += byte == 255;
    EXPECT_EQ(drawn, c.pixelsDrawn * 3);
  }
  Pointer hidden = opaqueSquare(4, 0xffffffffu, 3, 3);
  hidden.shown = false;
  auto pixels = CVPixelBuffer::make(PixelFormat::BGRA, 10, 8);
  EXPECT_FALSE(drawPointer(*pixels, hidden, 0, 0));
}

// The compositor's side, in a test: the screen as it stands, and a frame of
// it in a buffer of the compositor's, told what changed since the frame
// before.
struct Screen {
  static constexpr int kWidth = 48, kHeight = 64;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kWidth * kHeight * 4, 0);
  uint8_t next = 1;

  void change(RowSpan rows) {
    for (int y = rows.top; y < rows.bottom; ++y) {
      std::memset(pixels.data() + static_cast<size_t>(y) * kWidth * 4, next, kWidth * 4);
    }
    ++next;
  }
  std::shared_ptr<CVPixelBuffer> frame(uint64_t sequence, std::vector<RowSpan> changed) const {
    auto buffer = CVPixelBuffer::make(PixelFormat::BGRA, kWidth, kHeight);
    std::memcpy(buffer->planes[0], pixels.data(), pixels.size());
    buffer->sequence = sequence;
    buffer->changedRows = std::move(changed);
    return buffer;
  }
};

std::vector<uint8_t> contents(const CVPixelBuffer& pixels) {
  std::vector<uint8_t> rows;
  for (int y = 0; y < pixels.height; ++y) {
    const uint8_t* row = pixels.planes[0] + static_cast<size_t>(y) * pixels.strides[0];
    rows.insert(rows.end(), row, row + pixels.width * 4);
  }
  return rows;
}

// Frames in a row, some of them held (as the writer and the still screen
// hold frames), so that the buffers of ours are used again out of order:
// each frame is the screen with the pointer drawn where it is, and every
// row that differs from the frame before is told as changed.
TEST(PointerFramesTest, EachFrameIsThePictureWithThePointerWhereItIsAndTellsEveryRowThatChanged) {
  struct Step {
    const char* what;
    std::vector<RowSpan> change;  // rows of the screen that change
    bool toldWhat = true;         // whether the compositor tells what changed
    bool shown;
    int x, y;
    bool hold;  // the frame is held through the rest
  };
  const Step steps[] = {
      {"the first frame", {{0, 64}}, true, true, 10, 10, false},
      {"a change away from the pointer", {{40, 44}}, true, true, 10, 10, true},
      {"the pointer moves, nothing else", {}, true, true, 10, 30, true},
      {"a change under the pointer", {{30, 34}}, true, true, 10, 30, false},
      {"the pointer hidden", {{0, 3}}, true, false, 10, 30, false},
      {"shown again elsewhere", {{20, 22}}, true, true, 5, 50, false},
      {"a change the compositor does not tell", {{60, 62}}, false, true, 5, 50, false},
      {"the pointer partly off the bottom", {{10, 12}}, true, true, 40, 62, true},
      {"a change where it was", {{48, 52}, {56, 60}}, true, true, 20, 5, false},
      {"still", {}, true, true, 20, 5, false},
  };
  Screen screen;
  PointerFrames frames;
  std::vector<std::shared_ptr<CVPixelBuffer>> held;
  std::vector<uint8_t> before;
  uint64_t sequence = 0;
  Pointer pointer = opaqueSquare(8, 0xff00ff00u, 0, 0);
  pointer.hotspotX = pointer.hotspotY = 2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const RowSpan& rows : step.change) screen.change(rows);
    ++sequence;
    auto picture = screen.frame(step.toldWhat ? sequence : 0, step.change);
    const std::vector<uint8_t> pictureBefore = contents(*picture);
    pointer.shown = step.shown;
    pointer.x = step.x;
    pointer.y = step.y;
    auto given = frames.frame(picture, pointer, 0, 0);
    ASSERT_TRUE(given);
    EXPECT_EQ(contents(*picture), pictureBefore) << "the compositor's buffer was drawn on";

    auto expected = screen.frame(0, {});
    drawPointer(*expected, pointer, 0, 0);
    const std::vector<uint8_t> now = contents(*given);
    EXPECT_EQ(now, contents(*expected));
    EXPECT_EQ(given->sequence, step.toldWhat ? sequence : 0);
    if (given->sequence != 0 && !before.empty()) {
      for (int y = 0; y < Screen::kHeight; ++y) {
        const size_t at = static_cast<size_t>(y) * Screen::kWidth * 4;
        if (std::equal(now.begin() + at, now.begin() + at + Screen::kWidth * 4, before.begin() + at)) continue;
        bool told = false;
        for (const RowSpan& rows : given->changedRows) told = told || (rows.top <= y && y < rows.bottom);
        EXPECT_TRUE(told) << "row " << y << " changed untold";
      }
    }
    before = now;
    if (step.hold) held.push_back(given);
  }
}

// While every kept buffer is held, a frame is a copy of its own, with the
// pointer: no move of the pointer is left out.
TEST(PointerFramesTest, AFrameWhileEveryBufferIsHeldIsACopyOfItsOwn) {
  Screen screen;
  PointerFrames frames;
  const Pointer pointer = opaqueSquare(4, 0xffffffffu, 5, 5);
  std::vector<std::shared_ptr<CVPixelBuffer>> held;
  for (int i = 1; i <= PointerFrames::kMostBuffers; ++i) {
    held.push_back(frames.frame(screen.frame(i, {}), pointer, 0, 0));
    ASSERT_TRUE(held.back());
  }
  auto picture = screen.frame(PointerFrames::kMostBuffers + 1, {});
  const uint32_t under = reinterpret_cast<const uint32_t*>(picture->planes[0] + 5 * picture->strides[0])[5];
  auto once = frames.frame(picture, pointer, 0, 0);
  ASSERT_TRUE(once);
  EXPECT_FALSE(once->borrowed());
  for (const auto& kept : held) EXPECT_NE(once->planes[0], kept->planes[0]) << "a kept buffer reused while held";
  const uint32_t drawn = reinterpret_cast<const uint32_t*>(once->planes[0] + 5 * once->strides[0])[5];
  EXPECT_EQ(drawn & 0xffffffu, 0xffffffu) << "the pointer drawn";
  EXPECT_NE(under & 0xffffffu, 0xffffffu) << "the picture under it is not white";
  held.erase(held.begin());
  EXPECT_TRUE(frames.frame(screen.frame(PointerFrames::kMostBuffers + 2, {}), pointer, 0, 0));
  // Without a pointer to draw or take away, the frame is the picture itself.
  Pointer hidden = pointer;
  hidden.shown = false;
  frames.frame(screen.frame(PointerFrames::kMostBuffers + 3, {}), hidden, 0, 0);
  auto plain = screen.frame(PointerFrames::kMostBuffers + 4, {{1, 2}});
  EXPECT_EQ(frames.frame(plain, hidden, 0, 0), plain);
  EXPECT_EQ(plain->changedRows.size(), 1u);
}

// The metadata as a compositor writes it into a buffer: the pointer's
// place, and an image `width` x `height` of `stride` bytes a row.
struct CursorBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(cursorMetaSize(4), 0);
  spa_meta meta{SPA_META_Cursor, static_cast<uint32_t>(bytes.size()), bytes.data()};
  spa_buffer buffer{1, 0, &meta, nullptr};

  spa_meta_cursor& cursor() { return *reinterpret_cast<spa_meta_cursor*>(bytes.data()); }
  spa_meta_bitmap& bitmap() { return *reinterpret_cast<spa_meta_bitmap*>(bytes.data() + sizeof(spa_meta_cursor)); }
  uint8_t* image() { return bytes.data() + sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap); }
  void place(int x, int y) {
    cursor().id = 1;
    cursor().position = SPA_POINT(x, y);
    cursor().bitmap_offset = 0;
  }
  void withImage(uint32_t format, uint32_t width, uint32_t height, int32_t stride) {
    cursor().bitmap_offset = sizeof(spa_meta_cursor);
    cursor().hotspot = SPA_POINT(1, 0);
    bitmap() = {format, SPA_RECTANGLE(width, height), stride, sizeof(spa_meta_bitmap)};
  }
};

TEST(CursorMetaTest, ThePointersPlaceAndImageAreReadAndAnImageThatDoesNotFitIsNot) {
  CursorBuffer b;
  Pointer pointer;
  b.place(100, 50);
  b.withImage(SPA_VIDEO_FORMAT_RGBA, 2, 1, 8);
  const uint8_t image[] = {10, 20, 30, 255, 1, 2, 3, 0};
  std::memcpy(b.image(), image, sizeof image);
  EXPECT_TRUE(readCursorMeta(&b.buffer, pointer));
  EXPECT_TRUE(pointer.shown);
  EXPECT_EQ(pointer.x, 100);
  EXPECT_EQ(pointer.y, 50);
  EXPECT_EQ(pointer.hotspotX, 1);
  EXPECT_EQ(pointer.argb, (std::vector<uint32_t>{0xff0a141eu, 0x00010203u}));

  // A place alone keeps the image; the same place again is no change.
  b.place(101, 50);
  EXPECT_TRUE(readCursorMeta(&b.buffer, pointer));
  EXPECT_EQ(pointer.x, 101);
  EXPECT_EQ(pointer.width, 2);
  EXPECT_FALSE(readCursorMeta(&b.buffer, pointer));
  // No pointer over the picture.
  b.cursor().id = 0;
  EXPECT_TRUE(readCursorMeta(&b.buffer, pointer));
  EXPECT_FALSE(pointer.shown);
  // A buffer without the metadata says nothing.
  spa_buffer bare{0, 0, nullptr, nullptr};
  EXPECT_FALSE(readCursorMeta(&bare, pointer));

  struct Case {
    const char* what;
    uint32_t format, width, height;
    int32_t stride;
    bool shown;
  };
  const Case cases[] = {
      {"an opaque format", SPA_VIDEO_FORMAT_BGRx, 4, 4, 16, true},
      {"an empty image (a hidden pointer)", SPA_VIDEO_FORMAT_RGBA, 0, 0, 0, false},
      {"a format not known here", SPA_VIDEO_FORMAT_YUY2, 4, 4, 16, false},
      {"rows longer than the metadata holds", SPA_VIDEO_FORMAT_RGBA, 4, 4, 1 << 20, false},
      {"more rows than the metadata holds", SPA_VIDEO_FORMAT_RGBA, 4, 5, 16, false},
      {"rows shorter than the width", SPA_VIDEO_FORMAT_RGBA, 4, 4, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pointer read = opaqueSquare(2, 0xffffffffu, 0, 0);
    b.place(3, 3);
    b.withImage(c.format, c.width, c.height, c.stride);
    readCursorMeta(&b.buffer, read);
    EXPECT_EQ(read.shown, c.shown);
    if (c.shown) {
      EXPECT_EQ(read.argb[0] >> 24, 0xffu);
    }
  }
  // An image beyond the end of the metadata.
  b.place(3, 3);
  b.cursor().bitmap_offset = static_cast<uint32_t>(b.bytes.size());
  Pointer read = opaqueSquare(2, 0xffffffffu, 0, 0);
  readCursorMeta(&b.buffer, read);
  EXPECT_FALSE(read.shown);
}

}  // namespace
