#pragma once
// The recording's first picture when the desktop's stream sends none: a
// compositor sends a frame only when the screen changes, and one whose
// portal backend copies with damage from a long-lived client (wlroots')
// sends nothing at all for a screen that has not changed since that client
// last copied it, in this recording or an earlier one. Where the compositor
// lets a client copy its output, the first picture is copied; elsewhere the
// user is told at once that the recording starts with the screen's first
// change, rather than learning at the end that nothing was recorded.

#include <chrono>
#include <memory>

#include "capture/wayland/PipeWireVideo.h"

// How long a stream may take over its first frame before the screen is
// copied instead.
inline constexpr std::chrono::milliseconds kFirstFrameWait{500};

// Waits up to kFirstFrameWait for `video`'s first frame; null when it came
// (the stream keeps it for its start). Otherwise a copy of the shared
// monitor (never of a window: the copy would be the whole output), with the
// pointer when `cursor`; null, after one warning in the log, when no copy
// can be had. The caller's thread waits meanwhile.
std::shared_ptr<CVPixelBuffer> firstPicture(PipeWireVideo& video, bool window, bool cursor);
