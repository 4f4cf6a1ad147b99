// Frames over the recording's rate are left out before anything is made of
// them, never one the handler would keep left in, and the frames kept say
// what changed since the last one kept, so that only that is converted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/wayland/FramePacing.h"

namespace {

constexpr int64_t kPacingSecond = 1'000'000'000;

std::shared_ptr<CVPixelBuffer> frame(uint64_t sequence, std::vector<RowSpan> rows, int height = 720) {
  auto pixels = std::make_shared<CVPixelBuffer>();
  pixels->width = 1280;
  pixels->height = height;
  pixels->sequence = sequence;
  pixels->changedRows = std::move(rows);
  return pixels;
}

std::string rowsOf(const CVPixelBuffer& pixels) {
  std::string text;
  for (const RowSpan& span : pixels.changedRows) text += std::to_string(span.top) + "-" + std::to_string(span.bottom) + " ";
  return text;
}

// As the handler counts (SampleHandler::skipFrame): a frame goes in while
// the frames so far and it come to no more than the rate since the first.
struct HandlersCount {
  int fps;
  int64_t first = -1, kept = 0;
  bool keeps(int64_t time) {
    if (kept == 0) first = time;
    const double elapsed = static_cast<double>(time - first) / kPacingSecond;
    if (kept > 0 && elapsed > 0 && (kept + 1) / elapsed > fps) return false;
    ++kept;
    return true;
  }
};

TEST(FramePacingTest, KeepsTheRateAsTheHandlerCountsItAndNeverMore) {
  struct Case {
    const char* name;
    int fps;
    std::vector<int64_t> gaps;  // nanoseconds between frames, repeated for 3 s
    int64_t quietAfter;         // a quiet second after this many frames (0: none)
  };
  const Case cases[] = {
      {"55 a second at 30", 30, {18'000'000}, 0},
      {"uneven, at 30", 30, {5'000'000, 30'000'000, 12'000'000}, 0},
      {"60 a second at 10", 10, {16'666'667}, 0},
      {"a quiet second, then 60 a second", 30, {16'666'667}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacing pacing(c.fps);
    HandlersCount handler{c.fps};
    int64_t time = 7 * kPacingSecond, kept = 0, quietEnd = -1, keptJustAfterQuiet = 0;
    for (size_t i = 0; time < 10 * kPacingSecond; ++i) {
      if (c.quietAfter && static_cast<int64_t>(i) == c.quietAfter) quietEnd = time += kPacingSecond;
      if (pacing.pass(frame(i + 1, {{0, 16}}), time)) {
        ++kept;
        EXPECT_TRUE(handler.keeps(time)) << "frame " << i << ": one the handler leaves out";
        if (quietEnd >= 0 && time < quietEnd + kPacingSecond / c.fps) ++keptJustAfterQuiet;
      }
      time += c.gaps[i % c.gaps.size()];
    }
    // The quiet second built up no more than two frames' worth: no burst.
    EXPECT_LE(keptJustAfterQuiet, 2);
    // Over the rate the whole time: the rate is kept, but for the quiet second.
    const double seconds = c.quietAfter ? 2.0 : 3.0;
    EXPECT_GE(kept, static_cast<int64_t>(c.fps * seconds) - 2);
    EXPECT_LE(kept, static_cast<int64_t>(c.fps * 3) + 1);
  }
}

TEST(FramePacingTest, AFrameKeptFollowsTheLastKeptWithWhatChangedSince) {
  FramePacing pacing(30);
  int64_t time = kPacingSecond;
  auto pass = [&](std::shared_ptr<CVPixelBuffer> pixels, int64_t after) {
    time += after;
    return pacing.pass(pixels, time);
  };
  auto first = pass(frame(5, {{0, 8}}), 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(rowsOf(*first), "0-720 ") << "nothing before it: all of it";
  const uint64_t number = first->sequence;
  EXPECT_NE(number, 0u);
  // Left out (too soon), then kept: its rows and those of the one left out.
  EXPECT_FALSE(pass(frame(6, {{100, 110}}), 10'000'000));
  auto second = pass(frame(7, {{400, 420}}), 60'000'000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, number + 1);
  EXPECT_EQ(rowsOf(*second), "100-110 400-420 ");
  // The same picture again (a still screen's repeat): the same number,
  // also for the very frame given again by a source that does not tell.
  auto repeat = pass(frame(7, {{400, 420}}), kPacingSecond);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->sequence, second->sequence);
  EXPECT_EQ(rowsOf(*repeat), "");
  auto untold = frame(0, {});
  auto shown = pass(untold, kPacingSecond);
  ASSERT_TRUE(shown);
  EXPECT_EQ(rowsOf(*shown), "0-720 ");
  auto again = pass(untold, kPacingSecond);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, shown->sequence);
  EXPECT_EQ(rowsOf(*again), "");

}

// What changed since the last frame kept is told only where every frame
// between says it, each against the one before, at one size.
TEST(FramePacingTest, AFrameKeptAfterOneThatDoesNotTellIsConvertedWhole) {
  struct Case {
    const char* name;
    std::shared_ptr<CVPixelBuffer> leftOut, kept;
    std::string rows;
  };
  const Case cases[] = {
      {"each tells", frame(2, {{400, 408}}), frame(3, {{0, 8}}), "0-8 400-408 "},
      {"one does not tell", frame(0, {}), frame(3, {{0, 8}}), "0-720 "},
      {"one the source left out before", frame(3, {{40, 48}}), frame(4, {{0, 8}}), "0-720 "},
      {"another size", frame(2, {{40, 48}}, 480), frame(3, {{0, 8}}, 480), "0-480 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacing pacing(30);
    ASSERT_TRUE(pacing.pass(frame(1, {{0, 8}}), kPacingSecond));
    EXPECT_FALSE(pacing.pass(c.leftOut, kPacingSecond + 1'000'000)) << "too soon";
    auto kept = pacing.pass(c.kept, kPacingSecond + 70'000'000);
    ASSERT_TRUE(kept);
    EXPECT_EQ(rowsOf(*kept), c.rows);
  }
}

}  // namespace
