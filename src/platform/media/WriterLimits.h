#pragma once
// What the recording writer takes. A host checks a recording's video
// settings against this before it starts one, so that a size or bit rate
// the writer would refuse is refused before anything is written; the writer
// refuses the same.

#include <cstdint>
#include <string>

#include "platform/media/AVOutputSettings.h"

inline constexpr int32_t kWriterMaxVideoSide = 16384;
inline constexpr int64_t kWriterMaxVideoBitRate = 800'000'000;  // H.264 level 6.2's ceiling, High profile

// Empty when the writer takes `settings`; else why not, in plain words
// ("video width 34560 is outside 2 to 16384 pixels").
std::string videoSettingsRefusal(const AVVideoOutputSettings& settings);
