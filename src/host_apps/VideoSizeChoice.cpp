/*
 * Reads a size as native, a preset or two sides, and reduces the last two to one shorter side,
 * which must lie between 16 and the writer's limit.
 */
#include "host_apps/VideoSizeChoice.h"

#include <algorithm>
#include <regex>

#include "platform/media/WriterLimits.h"

std::string VideoSizeChoice::text() const { return native ? "native" : std::to_string(shorterSide) + "p"; }

std::optional<VideoSizeChoice> parseVideoSize(const std::string& text, std::string& problem) {
  // Five digits at most keep std::stoi within int.
  static const std::regex preset(R"(^([0-9]{1,5})p$)"), sides(R"(^([0-9]{1,5})x([0-9]{1,5})$)");
  std::smatch match;
  VideoSizeChoice choice;
  if (text == "native") return choice;
  choice.native = false;
  if (std::regex_match(text, match, preset)) {
    choice.shorterSide = std::stoi(match[1]);
  } else if (std::regex_match(text, match, sides)) {
    // "1280x720" and "720x1280" both become 720, so text() gives "720p" for either; the longer
    // side is not kept or checked against the limit.
    choice.shorterSide = std::min(std::stoi(match[1]), std::stoi(match[2]));
  } else {
    problem = "--size must be native (the picture's own size), a shorter side such as 720p or 1080p, or WIDTHxHEIGHT "
              "such as 1280x720, not '" + text + "'";
    return std::nullopt;
  }
  if (choice.shorterSide < 16 || choice.shorterSide > kWriterMaxVideoSide) {
    problem = "--size '" + text + "' gives a shorter side of " + std::to_string(choice.shorterSide) +
              " pixels; it must be 16 to " + std::to_string(kWriterMaxVideoSide);
    return std::nullopt;
  }
  return choice;
}
