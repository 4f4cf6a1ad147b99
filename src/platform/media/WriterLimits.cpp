/*
 * Compares video settings and source pictures with the writer's limits and answers in text, where
 * an empty string means accepted. videoSettingsRefusal stops at the first problem, in the order
 * codec, width, height, bit rate, so a caller gets one reason at a time.
 */
#include "platform/media/WriterLimits.h"

std::string videoSettingsRefusal(const AVVideoOutputSettings& s) {
  auto side = [](const char* name, int32_t value) -> std::string {
    if (value < 2 || value > kWriterMaxVideoSide)
      return std::string("video ") + name + " " + std::to_string(value) + " is outside 2 to " +
             std::to_string(kWriterMaxVideoSide) + " pixels";
    if (value % 2) return std::string("video ") + name + " " + std::to_string(value) + " is odd; H.264 4:2:0 needs even sides";
    return {};
  };
  if (s.codec != AVVideoCodecTypeH264) return "video codec '" + s.codec + "' is not supported; only H.264 is";
  if (auto why = side("width", s.width); !why.empty()) return why;
  if (auto why = side("height", s.height); !why.empty()) return why;
  if (s.averageBitRate < 1 || s.averageBitRate > kWriterMaxVideoBitRate)
    return "video bit rate " + std::to_string(s.averageBitRate) + " is outside 1 to " +
           std::to_string(kWriterMaxVideoBitRate) + " bits per second";
  return {};
}

std::string sourcePictureRefusal(int64_t width, int64_t height) {
  // The sides are checked first, which keeps the product small enough for int64_t. 16384x16384
  // passes the side checks but has 268435456 pixels, over the limit of 35651584, and is refused.
  if (width >= 2 && height >= 2 && width <= kWriterMaxVideoSide && height <= kWriterMaxVideoSide &&
      width * height <= kSourceMaxPicturePixels) {
    return {};
  }
  return std::to_string(width) + "x" + std::to_string(height) +
         " pixels; the largest picture that can be recorded has sides of 2 to " + std::to_string(kWriterMaxVideoSide) +
         " and at most " + std::to_string(kSourceMaxPicturePixels) + " pixels (8192x4352)";
}
