#pragma once
// One picture of a wlroots compositor's output, copied through its
// screencopy protocol by a client of our own. The portal backend of those
// desktops copies with damage from one long-lived client, so a screen that
// has not changed since it last copied sends the stream nothing; a new
// client is given the whole output at once. This is the recording's first
// picture there, until the stream's frames come.

#include <chrono>
#include <memory>
#include <string>

#include "platform/foundation/CGGeometry.h"
#include "platform/media/CMSampleBuffer.h"

// The picture of the compositor's output whose size in pixels is `size` (the
// compositor of WAYLAND_DISPLAY), in storage of its own, with the pointer
// when `cursor`. Null with `why` when there is no compositor to reach, it
// offers no screencopy, no single output has that size, or the copy failed
// or took longer than `timeout`. Blocks the calling thread meanwhile; any
// thread.
std::shared_ptr<CVPixelBuffer> copyOutput(CGSize size, bool cursor, std::chrono::milliseconds timeout,
                                          std::string& why);
