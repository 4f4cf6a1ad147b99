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
// The largest picture a source may give: a side the writer takes, and no
// more pixels than H.264's largest level allows in a frame (139264
// macroblocks of 16x16, 8192x4352). Larger ones would cost gigabytes a
// second to take and scale for nothing.
inline constexpr int64_t kSourceMaxPicturePixels = 139264LL * 256;

// Empty when a source's picture of `width` x `height` can be recorded; else
// why not, in plain words ("16384x16384 pixels; the largest ...").
std::string sourcePictureRefusal(int64_t width, int64_t height);

// Empty when the writer takes `settings`; else why not, in plain words
// ("video width 34560 is outside 2 to 16384 pixels").
std::string videoSettingsRefusal(const AVVideoOutputSettings& settings);
