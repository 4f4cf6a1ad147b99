#pragma once
#include <functional>
#include <memory>

#include "host/BroadcastOptions.h"
#include "capture/SampleSource.h"
#include "capture/x11/ScreenSource.h"
#include "platform/foundation/NSError.h"

// The source that `options` names: "test", "file:PATH", "portal" or
// "screen[:DISPLAY]" (the portal on a Wayland session unless a display is
// named). Null with `error` set when it cannot be opened. `cancelled` tells
// an opening that waits for the user (a window to click, the desktop's
// dialog) that a stop came. `keptChoice` is the file that keeps the user's
// screen-sharing choice. The X11 screen's grabbing is paced by `pacing`.
std::unique_ptr<SampleSource> makeSampleSource(const BroadcastOptions& options, const std::function<bool()>& cancelled,
                                               const std::string& keptChoice, const GrabPacing& pacing,
                                               NSErrorRef& error);

// True when `options` record the screen through the desktop portal.
bool recordsThroughPortal(const BroadcastOptions& options);

// True when `options` record the desktop (an X11 screen or the portal's),
// not the test picture or a file.
bool recordsTheDesktop(const BroadcastOptions& options);
