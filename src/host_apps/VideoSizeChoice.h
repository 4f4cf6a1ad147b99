#pragma once
// The video size a desktop user asks for: the captured picture's own size
// ("native", the default for the desktop's sources), a preset by its
// shorter side ("720p", "1080p", ...), or WIDTHxHEIGHT (the shorter side of
// the two; the longer follows the picture's proportions, as the recorder's
// rule makes every size), never larger than the picture. Kept by scr-host settings --size and the window
// under kVideoSizeKey (HostContract.h), and given per recording with
// scr-broadcast --size.

#include <algorithm>
#include <optional>
#include <string>

struct VideoSizeChoice {
  bool native = true;
  int shorterSide = 0;  // when not native

  // The standard size's side the recorder is given for a picture whose
  // shorter side is `pictureShorterSide` pixels: a size asked for scales a
  // larger picture down, never a smaller one up (a 400x300 region at 720p
  // stays 400x300), which would only blur it and fill the file.
  int standardSide(int pictureShorterSide) const {
    return native ? pictureShorterSide : std::min(shorterSide, pictureShorterSide);
  }
  std::string text() const;
};

// Parses `text`; absent with `problem` saying what would do when it is none
// of the forms.
std::optional<VideoSizeChoice> parseVideoSize(const std::string& text, std::string& problem);
