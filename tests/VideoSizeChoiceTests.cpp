// The video size a user asks for (--size, scr-host settings --size): each
// form read as the shorter side it gives, and what it is not refused with a
// reason.

#include <gtest/gtest.h>

#include "host_apps/VideoSizeChoice.h"
#include "platform/media/WriterLimits.h"

namespace {

TEST(VideoSizeChoiceTest, EachFormGivesItsShorterSide) {
  struct Case {
    std::string text;
    bool native;
    int shorterSide;
    std::string kept;  // as scr-host keeps it
  };
  const std::string largest = std::to_string(kWriterMaxVideoSide);
  const Case cases[] = {
      {"native", true, 0, "native"},
      {"720p", false, 720, "720p"},
      {"1080p", false, 1080, "1080p"},
      {"1280x720", false, 720, "720p"},
      {"720x1280", false, 720, "720p"},
      {"16p", false, 16, "16p"},
      {"00720p", false, 720, "720p"},
      {largest + "p", false, kWriterMaxVideoSide, largest + "p"},
      {largest + "x" + largest, false, kWriterMaxVideoSide, largest + "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    std::optional<VideoSizeChoice> choice = parseVideoSize(c.text, problem);
    ASSERT_TRUE(choice) << problem;
    EXPECT_EQ(choice->native, c.native);
    EXPECT_EQ(choice->shorterSide, c.shorterSide);
    EXPECT_EQ(choice->text(), c.kept);
    EXPECT_TRUE(problem.empty());
  }
}

TEST(VideoSizeChoiceTest, WhatIsNoSizeIsRefusedWithWhatWouldDo) {
  struct Case {
    std::string text;
    std::string says;
  };
  const std::string tooLarge = std::to_string(kWriterMaxVideoSide + 1);
  const Case cases[] = {
      {"", "--size must be native"},
      {"Native", "--size must be native"},
      {"720", "such as 720p or 1080p"},
      {"p", "--size must be native"},
      {"-720p", "--size must be native"},
      {"720P", "--size must be native"},
      {"1280x", "WIDTHxHEIGHT"},
      {"1280*720", "WIDTHxHEIGHT"},
      {" 720p", "--size must be native"},
      {"123456p", "--size must be native"},  // more digits than any side has
      {"15p", "a shorter side of 15 pixels; it must be 16 to " + std::to_string(kWriterMaxVideoSide)},
      {"1280x8", "a shorter side of 8 pixels"},
      {"0p", "a shorter side of 0 pixels"},
      {tooLarge + "p", "a shorter side of " + tooLarge + " pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    EXPECT_FALSE(parseVideoSize(c.text, problem));
    EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
  }
}

// The recorder's standard side for a picture: its own shorter side when
// native, else the one asked for when the picture is larger; a smaller
// picture is never scaled up.
TEST(VideoSizeChoiceTest, NativeFollowsThePictureAndNoneScalesItUp) {
  EXPECT_EQ(VideoSizeChoice{}.standardSide(1080), 1080);
  EXPECT_EQ((VideoSizeChoice{false, 720}).standardSide(1080), 720);
  EXPECT_EQ((VideoSizeChoice{false, 720}).standardSide(720), 720);
  EXPECT_EQ((VideoSizeChoice{false, 720}).standardSide(300), 300);
  EXPECT_EQ((VideoSizeChoice{false, 1440}).standardSide(1080), 1080);
}

}  // namespace
